// The Chinese texts of the open-source notices.

export const LEGAL_ZH: Record<string, string> = {
  'legal.title': '开源组件声明',
  'legal.filter': '筛选组件',
  'legal.bundled': '打包在界面代码中',
  'legal.static': '静态链接进程序',
  'legal.shared': '共享库，由程序加载',
  'legal.headers': '由头文件编译进程序',
  'legal.system': '桌面系统库，由程序加载',
};
