// Produces url_expected.json: what Node's WHATWG URL makes of every input below.
// Run from this folder with `node url_expected.mjs`; the C++ parser must agree.
import { writeFileSync } from "node:fs";

const inputs = [
  // Proxy settings as users type them.
  "http://127.0.0.1:7890", "HTTP://127.0.0.1:7890/", "http://127.0.0.1:7890///", "HTTPS://Proxy.Example.COM:443",
  "http://proxy.example.com:80/", "https://proxy.example.com", "http://user:pass@127.0.0.1:7890",
  "http://us er:p@ss:word@proxy.example:3128", "http://:secret@proxy.example:8080", "http://user@proxy.example",
  "http://user:@proxy.example", "http://proxy.example:3128/corp/path/", "http://proxy.example:3128/a/b//",
  "127.0.0.1:7890", "localhost:7890", "proxy.example.com:3128", "socks5://127.0.0.1:1080",
  "socks5h://user:pw@127.0.0.1:1080", "http://127.0.0.1:65536", "http://127.0.0.1:99999999",
  "http://proxy.example:3128/?", "http://proxy.example:3128/#", "http://proxy.example:3128?a=b",
  "http://proxy.example:3128#frag", "ftp://proxy.example", "http://", "https:///", "http://@proxy.example",
  "http://a:b@", "  http://127.0.0.1:7890  ", "\thttp://127.0.0.1:7890\n", "http://[::1]:7890",
  "http://[0:0:0:0:0:0:0:1]:7890", "http://[::1]", "http://[::1", "http://::1:7890", "http://[fe80::1%25eth0]",
  // WebSocket addresses.
  "wss://stream.example/v2/iex", "ws://127.0.0.1:9000/v2/iex", "ws://{}/v2/iex", "wss://{}/v2/iex",
  "ws://LOCALHOST:8080/stream", "wss://[::1]:9443/ws?x=1", "ws://127.0.0.2:9000/", "wss://host:443/",
  "ws://host:80/path", "wss://host:80/path", "ws://host:443", "ws://host/a b", "wss://host/path?q=a b&c=\"d\"",
  "wss://host/path?q='x'#frag ment", "ws://", "wss://", "ws:", "ws:/host", "ws:host/path", "ws:\\\\host\\path",
  "wss://h/%zz", "wss://h/%2e/x", "wss://h/./x", "wss://h/a/../b", "wss://h/a/%2e%2E/b", "wss://h/a/.%2e/b",
  "wss://h/a/%2E./b", "wss://h/..", "wss://h/a/..", "wss://h/a/.", "wss://h/a/./", "wss://h/a//b",
  "wss://stream.binance.com:9443/ws/btcusdt@kline_1m", "wss://ws.okx.com:8443/ws/v5/business",
  "wss://ws.finnhub.io?token=abc", "wss://streamer.finance.yahoo.com/",
  // API base URLs.
  "  HTTPS://API.Example.COM/v1/  ", "https://api.example.com", "https://api.example.com/",
  "https://api.example.com//", "http://127.0.0.1:8080", "http://localhost:3000/", "http://api.example.com",
  "https://user@api.example.com", "https://user:pw@api.example.com", "https://api.example.com?",
  "https://api.example.com#", "https://api.example.com/?a", "ftp://files.example.com", "ftp://files.example.com:21/",
  "https://api.example.com/v2/stocks/bars?symbols=AAPL&timeframe=1Min", "https://query1.finance.yahoo.com/v8/finance/chart/AAPL?interval=1m&range=1d",
  "https://push2his.eastmoney.com/api/qt/stock/kline/get?secid=1.600000&klt=101",
  "https://api.binance.com/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=3",
  "https://finnhub.io/api/v1/stock/candle?symbol=AAPL&resolution=1",
  "https://data.alpaca.markets/v2/stocks/AAPL/bars", "http://127.0.0.1:17890/api/bars?x=1",
  // Hosts: case, IDNA, percent-encoding, forbidden characters.
  "http://EXAMPLE.com", "http://ExAmPlE.CoM/PaTh", "http://exa mple.com", "http://exa%20mple.com", "http://exa%41mple.com",
  "http://exa<mple.com", "http://exa^mple.com", "http://exa|mple.com", "http://ex%ample.com", "http://%zz.com",
  "http://münchen.de", "http://MÜNCHEN.de/", "http://xn--mnchen-3ya.de", "http://xn--a.com", "http://日本.jp",
  "http://example.com.", "http://example..com", "http://.example.com", "http://-a.com", "http://a-.com",
  "http://a_b.example", "http://a*b.example", "http://a%2Fb.example", "http://a\u00adb.example",
  "http://a\u200db.example", "http://ＥＸＡＭＰＬＥ.com",
  // IPv4.
  "http://127.0.0.1", "http://127.1", "http://127.0.1", "http://2130706433", "http://0x7f.0.0.1", "http://0x7F000001",
  "http://0177.0.0.1", "http://017700000001", "http://127.0.0.1.", "http://127.0.0.1..", "http://256.0.0.1",
  "http://1.2.3.4.5", "http://1.2.3.256", "http://4294967295", "http://4294967296", "http://0x100000000",
  "http://1.0x", "http://0x", "http://0xg", "http://1.2.3.08", "http://1.2.3.09", "http://foo.0x4", "http://foo.09",
  "http://foo.1a", "http://1.2.3.4:8080", "http://0.0.0.0", "http://00000", "http://127.000.000.001",
  // IPv6.
  "http://[1:2:3:4:5:6:7:8]", "http://[1:0:0:0:0:0:0:8]", "http://[1:0:0:2:0:0:0:8]", "http://[0:0:1:0:0:1:0:0]",
  "http://[::]", "http://[::ffff:192.168.0.1]", "http://[::127.0.0.1]", "http://[1:2:3:4:5:6:1.2.3.4]",
  "http://[1:2:3:4:5:6:7:1.2.3.4]", "http://[::1.2.3]", "http://[::1.2.3.04]", "http://[::1.2.3.256]",
  "http://[1::2::3]", "http://[1:2:3:4:5:6:7:8:9]", "http://[1:2:3:4:5:6:7]", "http://[:1]", "http://[1:]",
  "http://[ABCD:EF01::1]", "http://[0001:0002::0003]", "http://[12345::]", "http://[g::1]", "http://[::1]:80",
  "http://[::1]x", "ws://[::1]:0/",
  // Ports.
  "http://h:0", "http://h:00080", "http://h:80", "https://h:443", "https://h:80", "ws://h:80", "wss://h:443",
  "http://h:", "http://h:/p", "http://h:8a", "http://h:-1", "http://h: 80", "http://h:65535", "http://h:65536",
  "ftp://h:21", "foo://h:80", "foo://h:", "foo://h:x",
  // User info encoding.
  "http://a b:c d@h", "http://a@b@c@h", "http://a:b:c@h", "http://%41:%42@h", "http://a%zz:b@h", "http://ü:ö@h",
  "http://a;b=c:d/e@h", "http://@h", "http://:@h", "http://a:@h", "http://:b@h", "http://[]@h", "http://a|b^c@h",
  // Paths, queries and fragments.
  "http://h/a\"b<c>d`e{f}g", "http://h/a^b", "http://h/a|b", "http://h/ä", "http://h/\u00e9?\u00e9#\u00e9",
  "http://h/p?q=\"<>`'", "foo://h/p?q=\"<>`'", "http://h/#\"<>`' {}", "http://h/p?#", "http://h/p?a#b?c#d",
  "http://h\\a\\b", "http://h/a\\b", "foo://h/a\\b", "http://h/a\u0001b", "http://h/a\u007fb", "http://h/%2e%2e",
  "http://h/a/b/c/../../d", "http://h/a/b/../../../../d", "http://h?x", "http://h#x",
  "http://h/a%2fb", "http://h/a%2Fb/./c", "http://h/a\tb\nc\rd",
  // Opaque and non-special schemes.
  "mailto:someone@example.com", "data:text/plain,hello world", "javascript:alert(1)", "urn:isbn:0451450523",
  "about:blank", "blob:https://example.com/uuid", "foo:bar", "foo: bar ", "foo:bar ?x", "foo:bar #y",
  "foo:/bar", "foo://bar", "foo://", "foo:///", "foo://bar/baz/..", "foo://bar/./baz", "foo:/.//x",
  "foo://Host.Example/x", "foo://host with space/", "foo://h%41st/", "foo://h^st/", "foo://[::1]/",
  "foo://[::1]:65536/", "foo://ü/", "foo://u:p@h:1/p?q#f", "sc:\\../", "sc://ñ", "sc://%/", "sc:/a/../../b",
  "git+ssh://git@example.com/repo.git", "A+B-C.d:x", "1http://h", "+http://h", "http//h", "://h", "",
  "   ", "#frag", "?q", "/path", "h", "http:h", "https:h/p", "ws:/h", "wss:\\\\h",
  "foo:\u0001a\u007f", "foo:a\u00e9b", "non-spec:/.//p", "non-spec:/..//p",
  "http://example.com/path;params?query=1&b=2#frag", "HTTP://EXAMPLE.COM:0080/%7Efoo",
  "http://example.com:8080/a/b/c?d=e&f=g#h", "https://a.b.c.d.e.f.example/", "http://x/?%zz", "http://x/#%zz",
  "http://x/%", "http://x/?%", "http://x/#%",
];

// Relative references resolved against a base.
const relative = [
  ["/v2/iex", "wss://stream.example"], ["../x", "http://h/a/b/c"], ["?q", "http://h/p?old#f"], ["#f", "http://h/p?q"],
  ["//other/p", "https://h/a"], ["x", "foo:opaque"], ["#f", "foo:opaque"], ["\\\\h2\\p", "http://h/"],
  ["g;x?y#s", "http://a/b/c/d;p?q"], ["", "http://a/b/c/d;p?q#f"], [".", "http://a/b/c/d"], ["..", "http://a/b/c/d"],
  ["../../../g", "http://a/b/c/d"], ["http:g", "http://a/b/c/d"], ["ws:g", "http://a/b/c/d"], ["/./g", "http://a/b"],
];

function describe(input, base) {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return {
      input, base, ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch {
    return { input, base, ok: false };
  }
}

const cases = [...inputs.map((i) => describe(i)), ...relative.map(([i, b]) => describe(i, b))];
writeFileSync(new URL("./data/url_expected.json", import.meta.url), JSON.stringify(cases, null, 1) + "\n");
console.log(`${cases.length} cases`);
