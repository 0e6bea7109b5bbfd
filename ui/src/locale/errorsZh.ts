// 失败原因（出了什么问题、为什么、可以怎么做）、代理与首次引导的连接检测，以及只在核心提供时才显示的内容的中文文本。

export const ERRORS_ZH: Record<string, string> = {
  'failure.offline': '没有网络连接：请检查本机是否已联网。',
  'failure.dns':
    '找不到服务器地址 {host}。请检查网络连接；如果所在网络无法访问 {source}，请在 {where} 中设置代理。',
  'failure.refused':
    '{host} 端口 {port} 无人应答（连接被拒绝）。请启动应在该地址运行的代理工具或本地桥接，或在 {where} 中改为直连。',
  'failure.proxy':
    '网络代理无法连接 {source}。请确认代理工具正在运行，并在 {where} 中检查代理地址，或改为直连。',
  'failure.proxyDown':
    '网络代理 {host} 端口 {port} 无人应答。请启动代理工具，或在 {where} 中更正代理地址、改为直连。',
  'failure.timeout': '{source} 未能及时响应。请检查网络连接，或 {where} 中的代理。',
  'failure.tls':
    '与 {source} 的安全连接失败（证书）。可能是代理或防火墙拦截了连接：请检查 {where} 中的代理以及本机时间。',
  'failure.missingCommand': '当前版本的程序尚不支持此功能。',
  'failure.chartLoad': '此图表未能载入。',
  'failure.chartRetries': '图表会自动重试。',
  'failure.live': '实时更新不可用。',
  'failure.indicators': '指标未能计算。',
  'failure.drawings': '此品种的画线未能载入，30 秒后重试。核心返回：{err}',
  'failure.withDetail': '{what}（{err}）',
  'failure.openSources': '打开数据源',
  'failure.feedTitle': '行情状态的原因',
  'proxyTest.checking': '代理已设置，正在通过它检测与 {source} 的连接…',
  'proxyTest.passed': '通过代理的连接检测已通过：{source} · {ms} ms。',
  'proxyTest.streamFailed': '通过代理的 HTTP 连接正常（{source}），但 WebSocket 检测失败。{reason}',
  'proxyTest.failed': '代理已设为 {url}，但通过它的连接检测失败（{source}）。{reason}',
  'proxyTest.unfinished': '代理已设为 {url}，但通过它的连接检测尚未完成；结果见数据源列表。',
  'proxyTest.untested': '代理已设为 {url}。尚未检测：没有开启任何本机以外的数据源。',
  'firstRun.checking': '正在检测连接…',
  'firstRun.failed': '市场已开启，但都无法连接。{reason}',
  'firstRun.retry': '重新检测',
  'firstRun.live': '实时 WebSocket',
  'firstRun.polled': '轮询',
  'firstRun.noMarkets': '当前版本没有这些市场的数据源。可通过“{custom}”添加，或稍后再说。',
  'offer.usSources': '当前版本提供的美股数据源：',
  'offer.noUsSources': '当前版本没有美股数据源。',
  'offer.guideOverview': '需要密钥的数据源，在 {where} 中该数据源的一行填入密钥后即可使用。',
  'offer.proxyIntro':
    '如果数据源显示“{disconnected}”或“{timedOut}”，可能是所在网络无法访问其服务器（例如在中国大陆）。',
  'offer.proxyEastmoney': '在中国大陆使用东方财富美股无需代理。',
  'offer.savedHere': '保存的工作区会显示在这里。',
};
