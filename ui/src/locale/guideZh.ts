// 美股数据密钥指南的中文文本。

export const GUIDE_ZH: Record<string, string> = {
  'guide.title': '免费密钥指南：美股数据源',
  'guide.open': '免费密钥指南',
  'guide.rowLink': '需要免费密钥？查看指南 →',
  'guide.sectionOVERVIEW': '总览',
  'guide.sectionFINNHUB': 'Finnhub',
  'guide.sectionALPACA': 'Alpaca',
  'guide.sectionPROXY_FAQ': '代理常见问题',
  'guide.sectionSECURITY': '安全',
  'guide.colSource': '数据源',
  'guide.colKey': '密钥',
  'guide.colLive': '实时数据',
  'guide.yahooKey': '无需密钥',
  'guide.yahooLive': '实时 WebSocket，含盘前盘后',
  'guide.eastmoneyKey': '无需密钥',
  'guide.eastmoneyLive': '每 2 秒轮询；中国大陆可直连',
  'guide.finnhubKey': '免费单一令牌',
  'guide.finnhubLive': '官方逐笔成交流，最多 50 个品种',
  'guide.alpacaKey': '免费模拟交易账户（Key ID 与 Secret Key）',
  'guide.alpacaLive': 'IEX 逐笔成交流',
  'guide.finnhubStep1': '在 Finnhub 网站注册免费账户。',
  'guide.finnhubStep2': '打开控制台，复制你的 API 密钥（单一令牌）。',
  'guide.finnhubStep3':
    '在“数据源 → 美股”中，点击 Finnhub 一行的“设置令牌”，粘贴令牌并保存。免费套餐最多推送 50 个品种的成交。',
  'guide.alpacaStep1': '注册免费的 Alpaca 账户，无需入金。',
  'guide.alpacaStep2':
    '切换到模拟交易账户，在其控制台生成 API 密钥。模拟账户的 Key ID 以“PK”开头。',
  'guide.alpacaStep3':
    '在“数据源 → 美股”中，点击 Alpaca 一行的“设置令牌”，将 Key ID 与 Secret Key 分别粘贴到各自的输入框，然后保存。',
  'guide.alpacaStep4':
    '免费套餐推送 IEX 交易所的成交。实盘密钥也可使用，但行情数据建议使用模拟交易密钥。',
  'guide.proxy2':
    '启动本地代理工具，在“数据源 → 网络代理”中填入它的 HTTP 端口作为应用内网络代理，立即作用于 HTTP 与 WebSocket。Clash / Mihomo 的默认混合端口为：',
  'guide.security1':
    '密钥只保存在本机的应用数据库中，之后不再显示，只标记为“已设置密钥”（Alpaca 密钥显示为遮盖后的 Key ID）。',
  'guide.security2': '工作区备份不包含密钥。',
  'guide.security3':
    '请使用专用于行情数据的密钥：Alpaca 使用模拟交易密钥，Finnhub 使用免费套餐令牌。',
  'guide.security4': '如果密钥泄露，请在服务商的控制台中吊销，然后在这里填入新的密钥。',
  'guide.finnhubSignup': 'Finnhub 注册',
  'guide.finnhubDashboard': 'Finnhub 控制台',
  'guide.alpacaSignup': 'Alpaca 注册',
  'guide.alpacaPaper': 'Alpaca 模拟交易控制台',
  'guide.alpacaDocs': 'Alpaca 行情数据文档',
  'guide.openProvider': '在数据源中显示 {name}',
  'guide.copy': '复制',
};
