'use strict';
// Page-wide state: filled by loadAll from the HTTP API, read by every view.
let meta = { localOS: 'windows' };
let scripts = [], hosts = [], services = [], docs = [], runs = [], scheds = [];
let filt = { os: '', app: '', cat: '', risk: '', lang: '', q: '' };
let sfilt = { proto: '', env: '', q: '' };
let rfilt = { status: '', script: '', target: '', time: '' };
let view = 'dash';
window._es = null;

// Views in navigation order; the key also selects the theme colour (see body[data-view]).
const VIEWS = [
  ['dash', '总览'], ['scripts', '脚本库'], ['hosts', '主机管理'], ['services', '服务管理'],
  ['sched', '定时任务'], ['runs', '执行历史'], ['docs', '知识文档'], ['ws', '工作区'],
];

const APP = {
  dameng: '达梦', redis: 'Redis', oracle: 'Oracle', general: '通用', linux: 'Linux', windows: 'Windows',
  network: '网络', database: '数据库', middleware: '中间件', container: '容器', security: '安全', backup: '备份',
};
const CAT = { deploy: '部署', test: '测试', diagnose: '诊断', switch: '切换', monitor: '监控', uninstall: '卸载', tool: '工具' };
const RISK = { readonly: '只读', change: '变更', destructive: '高危' };
const OSN = { linux: 'Linux', windows: 'Windows' };
const LANG = { bash: 'Bash', powershell: 'PowerShell', python: 'Python', playwright: 'Playwright', groovy: 'Groovy', api: 'API' };
const NEED = { python: 'python3 (Linux) / python (Windows)', playwright: 'Node.js 与 playwright 库', groovy: 'Groovy' };
const ST = { queued: '排队中', running: '运行中', success: '成功', failed: '失败', canceled: '已取消' };

// Dashboard ring colours per app, and the fallbacks for apps without one.
const APPC = {
  dameng: '#ff9d7c', redis: '#ff7c7c', oracle: '#f5b83d', general: '#b48cff', linux: '#3ecf8e', windows: '#5b8cff',
  network: '#39c6d6', database: '#f472b6', middleware: '#a3e635', container: '#38bdf8', security: '#fb7185', backup: '#facc15',
};
const EXTRA = ['#5b8cff', '#39c6d6', '#3ecf8e', '#7cc4ff', '#ffd27c', '#ff8fb3'];

// Label lookup: a value a table lacks is shown unchanged.
function lbl(table, v) { return Object.prototype.hasOwnProperty.call(table, v) ? table[v] : v; }
