// The parent's page: signs in, shows the overview, decides extension requests and edits policies.
//
// Hooks for the browser tests (kept stable):
//   #connecting                       shown until the first session check has answered
//   #login-form, #login-password, #login-submit, #login-error
//   #dashboard, #logout, #refresh, #status[data-state="ok"|"error"]
//   #devices .device-card[data-device-id][data-online][data-over-limit][data-in-allowed-period]
//     .device-name, .target-user, .connection.online|.offline, .last-heartbeat
//     .badge-over-limit, .badge-outside-period, .badge-dry-run
//     .usage-text, .usage-bar[data-used-minutes][data-total-minutes][data-percent] > .usage-fill
//     .week-chart > .week-day[data-day][data-minutes] (7, oldest first; .today on the last)
//     .period-today, .edit-policy[data-device-id]
//   #pending .pending-request[data-request-id][data-device-id]
//     .request-device, .request-minutes, .request-time, .approve-minutes, .approve, .deny,
//     .request-error
//   #pending-empty, #devices-empty, #events-empty
//   #events .event[data-event-id][data-event-type]
//     .event-type, .event-device, .event-time, .event-summary, .event-detail
//   #policy-dialog, #policy-form[data-device-id], #policy-title
//     #policy-daily-limit, #policy-period-{monday..sunday}-{start|end}, #policy-dry-run,
//     #policy-remind-before, #policy-pause-limit, #policy-max-pause, #policy-max-pause-unlimited,
//     #policy-idle-threshold, #policy-report-interval, #policy-offline-lock, #policy-offline-ttl,
//     .field-error[data-error-for="<input id>"], #policy-message[data-state], #policy-save,
//     #policy-cancel
'use strict';

const REFRESH_MS = 15000;
const SERVICE_OFFSET_MS = 8 * 3600 * 1000; // the service day and the periods run on UTC+8
const WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
const WEEKDAY_NAMES = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];
const EVENT_NAMES = new Map([['time_tamper', '时间篡改']]);
const TIME_OF_DAY = /^([01]\d|2[0-3]):[0-5]\d$/;
const WHOLE = /^\d+$/;

// Numeric policy members and their inputs; the ranges are read from the inputs' min/max.
const NUMBER_FIELDS = [
  ['daily_limit', 'policy-daily-limit'],
  ['remind_before_minutes', 'policy-remind-before'],
  ['pause_limit_per_day', 'policy-pause-limit'],
  ['idle_threshold_minutes', 'policy-idle-threshold'],
  ['usage_report_interval_seconds', 'policy-report-interval'],
  ['offline_ttl_hours', 'policy-offline-ttl'],
];

const state = {
  csrf: null,
  generation: 0, // bumped at every sign-in and sign-out, so late answers of the old one are dropped
  timer: null,
  overview: null,
  shown: { devices: null, pending: null, events: null },
  refreshing: null,
  refreshAgain: false,
  notice: null,
  loginWait: null,
};

const $ = (selector, root = document) => root.querySelector(selector);

function make(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  return element;
}

// --- Talking to the server --------------------------------------------------------------------

class ApiError extends Error {
  constructor(status, message, retryAfter) {
    super(message);
    this.status = status;
    this.retryAfter = retryAfter;
  }
}

async function api(method, path, body, retried = false) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json';
    if (state.csrf) init.headers['X-CSRF-Token'] = state.csrf;
    init.body = JSON.stringify(body || {});
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    throw new ApiError(0, '无法连接服务器');
  }
  let payload = null;
  try {
    payload = await response.json();
  } catch (error) {
    payload = null;
  }
  if (response.ok && payload && payload.code === 0) return payload.data;

  const signedIn = state.csrf !== null;
  if (response.status === 401 && signedIn) {
    showLogin('登录已失效，请重新登录。');
  } else if (response.status === 403 && signedIn && !retried) {
    // A sign-in from another tab replaces the cookie and with it the token this page holds.
    const session = await api('GET', '/api/parent/session');
    state.csrf = session.csrf_token;
    return api(method, path, body, true);
  }
  const message = payload && typeof payload.error === 'string' ? payload.error : `HTTP ${response.status}`;
  const retryAfter = parseInt(response.headers.get('Retry-After') || '', 10);
  throw new ApiError(response.status, message, Number.isFinite(retryAfter) ? retryAfter : null);
}

// --- Formatting -------------------------------------------------------------------------------

const pad = (number) => String(number).padStart(2, '0');

function parseInstant(text) {
  if (typeof text !== 'string') return NaN;
  // The server writes microseconds; keep milliseconds so that every parser takes it.
  return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
}

function serviceClock(ms) {
  const local = new Date(ms + SERVICE_OFFSET_MS);
  return {
    day: `${local.getUTCFullYear()}-${pad(local.getUTCMonth() + 1)}-${pad(local.getUTCDate())}`,
    time: `${pad(local.getUTCHours())}:${pad(local.getUTCMinutes())}`,
    seconds: pad(local.getUTCSeconds()),
  };
}

// A moment of the server in the service clock: "今天 18:30" or "05-01 18:30".
function serviceTime(text) {
  const ms = parseInstant(text);
  if (!Number.isFinite(ms)) return String(text || '');
  const { day, time } = serviceClock(ms);
  return state.overview && day === state.overview.service_day ? `今天 ${time}` : `${day.slice(5)} ${time}`;
}

function clockNow() {
  const { time, seconds } = serviceClock(Date.now());
  return `${time}:${seconds}`;
}

// 0 = Monday, like the policy's periods.
function weekdayOf(day) {
  const [y, m, d] = String(day).split('-').map(Number);
  const date = new Date(Date.UTC(y, m - 1, d));
  return Number.isNaN(date.getTime()) ? -1 : (date.getUTCDay() + 6) % 7;
}

function duration(minutes) {
  const whole = Math.max(0, Math.round(Number(minutes) || 0));
  if (whole < 60) return `${whole} 分钟`;
  const rest = whole % 60;
  return `${Math.floor(whole / 60)} 小时${rest ? ` ${rest} 分钟` : ''}`;
}

function periodText(period) {
  if (!period) return '未设置';
  if (period.start === period.end) return '全天';
  return period.end < period.start ? `${period.start}–次日 ${period.end}` : `${period.start}–${period.end}`;
}

// --- Status line ------------------------------------------------------------------------------

function setNotice(text) {
  state.notice = { text, at: Date.now() };
  showStatus(text, 'ok');
}

function showStatus(text, kind) {
  const status = $('#status');
  status.textContent = text;
  status.dataset.state = kind;
}

function noticePrefix() {
  const notice = state.notice;
  return notice && Date.now() - notice.at < REFRESH_MS ? `${notice.text} · ` : '';
}

// --- Signing in and out -----------------------------------------------------------------------

function leaveSession() {
  state.generation += 1;
  clearInterval(state.timer);
  state.timer = null;
  state.refreshAgain = false;
}

function showLogin(message) {
  leaveSession();
  state.csrf = null;
  state.overview = null;
  state.notice = null;
  state.shown = { devices: null, pending: null, events: null };
  const dialog = $('#policy-dialog');
  if (dialog.open) dialog.close();
  for (const id of ['#devices', '#pending', '#events']) $(id).replaceChildren();
  showStatus('', 'ok');
  $('#connecting').hidden = true;
  $('#dashboard').hidden = true;
  $('#logout').hidden = true;
  $('#login').hidden = false;
  $('#login-error').textContent = message || '';
  $('#login-password').focus();
}

function showDashboard(csrf) {
  leaveSession();
  clearInterval(state.loginWait);
  $('#login-submit').disabled = false;
  state.csrf = csrf;
  $('#connecting').hidden = true;
  $('#login').hidden = true;
  $('#login-error').textContent = '';
  $('#dashboard').hidden = false;
  $('#logout').hidden = false;
  showStatus('正在读取数据…', 'ok');
  state.timer = setInterval(refresh, REFRESH_MS);
  refresh();
}

function waitBeforeLogin(seconds) {
  clearInterval(state.loginWait);
  const submit = $('#login-submit');
  const until = Date.now() + seconds * 1000;
  const tick = () => {
    const left = Math.ceil((until - Date.now()) / 1000);
    if (left <= 0) {
      clearInterval(state.loginWait);
      submit.disabled = false;
      $('#login-error').textContent = '现在可以再试一次。';
      return;
    }
    $('#login-error').textContent = `尝试次数过多，请 ${left} 秒后再试。`;
  };
  submit.disabled = true;
  tick();
  state.loginWait = setInterval(tick, 1000);
}

async function onLogin(event) {
  event.preventDefault();
  const input = $('#login-password');
  const submit = $('#login-submit');
  if (!input.value) {
    $('#login-error').textContent = '请输入密码。';
    input.focus();
    return;
  }
  submit.disabled = true;
  $('#login-error').textContent = '';
  try {
    const data = await api('POST', '/api/parent/login', { password: input.value });
    input.value = '';
    submit.disabled = false;
    showDashboard(data.csrf_token);
  } catch (error) {
    submit.disabled = false;
    if (error.status === 429) {
      waitBeforeLogin(error.retryAfter || 60);
      return;
    }
    const messages = { 0: '无法连接服务器，请稍后再试。', 401: '密码错误。' };
    $('#login-error').textContent = messages[error.status] || `登录失败：${error.message}`;
    input.select();
  }
}

async function onLogout() {
  const button = $('#logout');
  button.disabled = true;
  try {
    await api('POST', '/api/parent/logout', {});
    showLogin('');
  } catch (error) {
    // Still signed in as far as the cookie goes; say so rather than pretend.
    if (error.status !== 401) showStatus(`退出失败：${error.message}`, 'error');
  } finally {
    button.disabled = false;
  }
}

// --- The overview -----------------------------------------------------------------------------

function refresh() {
  if (!state.csrf) return Promise.resolve();
  if (state.refreshing) {
    // The answer on its way may predate the action that asked for this one.
    state.refreshAgain = true;
    return state.refreshing;
  }
  state.refreshing = (async () => {
    do {
      state.refreshAgain = false;
      await loadOverview();
    } while (state.refreshAgain && state.csrf);
    state.refreshing = null;
  })();
  return state.refreshing;
}

async function loadOverview() {
  const generation = state.generation;
  try {
    const data = await api('GET', '/api/parent/overview');
    if (generation !== state.generation) return;
    state.overview = data;
    render(data);
    showStatus(`${noticePrefix()}数据更新于 ${clockNow()}`, 'ok');
  } catch (error) {
    if (generation !== state.generation || error.status === 401) return;
    showStatus(`${noticePrefix()}刷新失败（${clockNow()}）：${error.message}`, 'error');
  }
}

// Each list is rebuilt only when its data changed, so a refresh does not disturb the parent.
function changed(key, value) {
  const text = JSON.stringify(value);
  if (state.shown[key] === text) return false;
  state.shown[key] = text;
  return true;
}

function render(data) {
  const devices = Array.isArray(data.devices) ? data.devices : [];
  const pending = Array.isArray(data.pending) ? data.pending : [];
  const events = Array.isArray(data.events) ? data.events.slice() : [];
  events.sort((a, b) => (parseInstant(b.received_at) - parseInstant(a.received_at)) || (b.id - a.id));

  if (changed('devices', [data.service_day, devices])) {
    const active = document.activeElement;
    const focused = active && active.matches('#devices .edit-policy') ? active.dataset.deviceId : null;
    $('#devices').replaceChildren(...devices.map(deviceCard));
    const again = [...document.querySelectorAll('#devices .edit-policy')].find((b) => b.dataset.deviceId === focused);
    if (again) again.focus();
  }
  $('#devices-empty').hidden = devices.length > 0;

  if (changed('pending', [data.service_day, pending])) renderPending(pending);
  $('#pending-empty').hidden = pending.length > 0;

  if (changed('events', [data.service_day, events])) {
    $('#events').replaceChildren(...events.map(eventItem));
  }
  $('#events-empty').hidden = events.length > 0;
}

function deviceCard(device) {
  const today = device.today || {};
  const card = make('article', 'device-card');
  card.dataset.deviceId = device.device_id;
  card.dataset.online = String(Boolean(device.online));
  card.dataset.overLimit = String(Boolean(today.is_over_limit));
  card.dataset.inAllowedPeriod = String(today.is_in_allowed_period !== false);

  const head = make('header', 'card-head');
  head.append(make('h3', 'device-name', device.device_name || device.device_id));
  head.append(make('span', `connection ${device.online ? 'online' : 'offline'}`, device.online ? '在线' : '离线'));
  card.append(head);

  const meta = make('p', 'device-meta');
  meta.append('孩子账户：', make('span', 'target-user', device.target_username || '未知'), ' · 最后心跳：');
  meta.append(make('span', 'last-heartbeat', device.last_heartbeat ? serviceTime(device.last_heartbeat) : '尚未连接'));
  card.append(meta);

  const badges = make('div', 'badges');
  if (today.is_over_limit) badges.append(make('span', 'badge badge-over-limit', '已超出今日时长'));
  if (today.is_in_allowed_period === false) badges.append(make('span', 'badge badge-outside-period', '不在允许时段'));
  if (device.policy && device.policy.dry_run) badges.append(make('span', 'badge badge-dry-run', '只记录 (dry-run)'));
  card.append(badges);

  card.append(usageBlock(today));
  card.append(weekChart(device.week, Number(today.daily_limit) || 0));

  const foot = make('div', 'card-foot');
  const weekday = weekdayOf(state.overview.service_day);
  const periods = (device.policy && device.policy.periods) || {};
  foot.append(make('p', 'period-today', `今天允许时段：${periodText(periods[WEEKDAYS[weekday]])}`));
  const edit = make('button', 'edit-policy', '修改策略');
  edit.type = 'button';
  edit.dataset.deviceId = device.device_id;
  edit.addEventListener('click', () => openPolicy(device.device_id));
  foot.append(edit);
  card.append(foot);
  return card;
}

function usageBlock(today) {
  const used = Math.max(0, Number(today.used_minutes) || 0);
  const granted = Number(today.granted_minutes) || 0;
  const total = (Number(today.daily_limit) || 0) + granted;
  const percent = total > 0 ? Math.min(100, (used / total) * 100) : (used > 0 ? 100 : 0);

  const block = make('div', 'usage');
  const text = make('p', 'usage-text');
  text.append('今日已用 ', make('strong', 'used', duration(used)), ` / 共 ${duration(total)}`);
  if (granted > 0) text.append(`（含批准的 ${duration(granted)}）`);
  const remaining = Number(today.remaining_minutes) || 0;
  text.append(used > total ? ` · 超出 ${duration(used - total)}` : ` · 剩余 ${duration(remaining)}`);
  block.append(text);

  const bar = make('div', 'usage-bar');
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', '今日使用时长');
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', String(total));
  bar.setAttribute('aria-valuenow', String(Math.min(Math.round(used), total)));
  bar.dataset.usedMinutes = String(Math.round(used));
  bar.dataset.totalMinutes = String(total);
  bar.dataset.percent = String(Math.round(percent));
  const fill = make('div', 'usage-fill');
  if (today.is_over_limit) fill.classList.add('over');
  else if (percent >= 80) fill.classList.add('near');
  fill.style.width = `${percent}%`;
  bar.append(fill);
  block.append(bar);
  return block;
}

function weekChart(week, limit) {
  const days = Array.isArray(week) ? week : [];
  const chart = make('div', 'week-chart');
  chart.setAttribute('role', 'img');
  chart.setAttribute('aria-label', `近 7 天使用时长：${days.map((d) => `${d.day} ${duration(d.minutes)}`).join('，')}`);
  const most = Math.max(limit, ...days.map((d) => Number(d.minutes) || 0), 1);
  days.forEach((entry, index) => {
    const minutes = Math.max(0, Number(entry.minutes) || 0);
    const column = make('div', 'week-day');
    if (index === days.length - 1) column.classList.add('today');
    column.dataset.day = entry.day;
    column.dataset.minutes = String(Math.round(minutes));
    const weekday = weekdayOf(entry.day);
    const name = WEEKDAY_NAMES[weekday] || String(entry.day).slice(5);
    column.title = `${String(entry.day).slice(5)} ${name}：${duration(minutes)}`;
    column.append(make('span', 'week-value', Math.round(minutes)));
    const track = make('div', 'week-track');
    const bar = make('div', 'week-bar');
    bar.style.height = `${(minutes / most) * 100}%`;
    track.append(bar);
    if (limit > 0) {
      const line = make('div', 'week-limit');
      line.style.bottom = `${(limit / most) * 100}%`;
      track.append(line);
    }
    column.append(track, make('span', 'week-label', name));
    chart.append(column);
  });
  return chart;
}

// --- Extension requests -----------------------------------------------------------------------

function renderPending(pending) {
  // A new request must not wipe minutes the parent is typing into another one.
  const kept = new Map();
  for (const input of document.querySelectorAll('#pending .approve-minutes')) {
    if (input.dataset.touched) {
      kept.set(input.dataset.requestId, { value: input.value, focused: input === document.activeElement });
    }
  }
  $('#pending').replaceChildren(...pending.map((request) => {
    const item = pendingItem(request);
    const old = kept.get(String(request.id));
    if (old) {
      const input = $('.approve-minutes', item);
      input.value = old.value;
      input.dataset.touched = '1';
      if (old.focused) queueMicrotask(() => input.focus());
    }
    return item;
  }));
}

function pendingItem(request) {
  const item = make('li', 'pending-request');
  item.dataset.requestId = String(request.id);
  item.dataset.deviceId = request.device_id;

  const info = make('div', 'request-info');
  info.append(make('strong', 'request-device', request.device_name || request.device_id));
  const ask = make('span');
  ask.append('申请延长 ', make('span', 'request-minutes', request.requested_minutes), ' 分钟');
  if (state.overview && request.day !== state.overview.service_day) ask.append(`（${request.day}）`);
  info.append(ask, make('span', 'request-time', `提交于 ${serviceTime(request.requested_at)}`));

  const actions = make('div', 'request-actions');
  const label = make('label', null, '批准');
  const minutes = make('input', 'approve-minutes');
  Object.assign(minutes, { type: 'number', min: '1', max: '240', step: '1', inputMode: 'numeric' });
  minutes.value = String(Math.min(240, Math.max(1, Math.round(Number(request.requested_minutes) || 1))));
  minutes.dataset.requestId = String(request.id);
  minutes.setAttribute('aria-label', '批准的分钟数');
  minutes.addEventListener('input', () => { minutes.dataset.touched = '1'; });
  label.append(minutes, '分钟');
  const approve = make('button', 'approve primary', '批准');
  const deny = make('button', 'deny danger', '拒绝');
  approve.type = deny.type = 'button';
  approve.addEventListener('click', () => decide(item, request, true));
  deny.addEventListener('click', () => decide(item, request, false));
  actions.append(label, approve, deny);

  item.append(info, actions, make('p', 'request-error error'));
  return item;
}

async function decide(item, request, approve) {
  const error = $('.request-error', item);
  const input = $('.approve-minutes', item);
  const name = request.device_name || request.device_id;
  error.textContent = '';
  input.removeAttribute('aria-invalid');
  let body = {};
  if (approve) {
    const text = input.value.trim();
    const minutes = Number(text);
    if (!WHOLE.test(text) || minutes < 1 || minutes > 240) {
      error.textContent = '批准的时长须是 1 到 240 之间的整数（分钟）。';
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      return;
    }
    body = { minutes };
  }
  const buttons = item.querySelectorAll('button');
  buttons.forEach((button) => { button.disabled = true; });
  try {
    await api('POST', `/api/parent/extensions/${encodeURIComponent(request.id)}/${approve ? 'approve' : 'deny'}`, body);
    setNotice(approve ? `已批准 ${name} 延长 ${body.minutes} 分钟` : `已拒绝 ${name} 的延时申请`);
  } catch (failure) {
    if (failure.status === 401) return;
    buttons.forEach((button) => { button.disabled = false; });
    if (failure.status === 409) setNotice(`${name} 的这条申请已经处理过了`);
    else if (failure.status === 404) setNotice(`${name} 的这条申请已不存在`);
    else {
      error.textContent = `操作失败：${failure.message}`;
      return;
    }
  }
  refresh();
}

// --- Events -----------------------------------------------------------------------------------

function eventItem(event) {
  const item = make('li', 'event');
  item.dataset.eventId = String(event.id);
  item.dataset.eventType = event.event_type;

  const head = make('div', 'event-head');
  head.append(make('span', 'event-type', EVENT_NAMES.get(event.event_type) || event.event_type));
  head.append(make('span', 'event-device', event.device_name || event.device_id));
  const time = make('time', 'event-time', serviceTime(event.received_at));
  time.dateTime = String(event.received_at || '');
  head.append(time);
  item.append(head);

  let detail = null;
  try {
    detail = JSON.parse(event.detail);
  } catch (error) {
    detail = null;
  }
  if (event.event_type === 'time_tamper' && detail && Number.isFinite(Number(detail.delta_seconds))) {
    item.append(make('p', 'event-summary', `孩子电脑的时钟被改动了约 ${Math.round(Number(detail.delta_seconds))} 秒。`));
  }
  const text = detail && typeof detail === 'object' ? JSON.stringify(detail, null, 2) : String(event.detail || '');
  if (text) item.append(make('pre', 'event-detail', text));
  return item;
}

// --- Policy form ------------------------------------------------------------------------------

function buildPeriodRows() {
  const holder = $('#policy-periods');
  WEEKDAYS.forEach((day, index) => {
    const row = make('div', 'period-row');
    const start = make('input');
    const end = make('input');
    for (const [input, which, label] of [[start, 'start', '开始'], [end, 'end', '结束']]) {
      Object.assign(input, { type: 'text', id: `policy-period-${day}-${which}`, placeholder: 'HH:MM', maxLength: 5 });
      input.autocomplete = 'off';
      input.setAttribute('aria-label', `${WEEKDAY_NAMES[index]}${label}`);
    }
    const error = make('p', 'field-error');
    error.dataset.errorFor = `policy-period-${day}`;
    row.append(make('span', 'period-day', WEEKDAY_NAMES[index]), start, make('span', null, '至'), end, error);
    holder.append(row);
  });
}

// `id` names the message's slot; `inputs` the fields to mark, by default the one of that id.
function fieldError(id, message, inputs = [id]) {
  const error = $(`.field-error[data-error-for="${id}"]`);
  if (error) error.textContent = message;
  for (const input of inputs) {
    const element = document.getElementById(input);
    if (element) element.setAttribute('aria-invalid', 'true');
  }
}

function clearPolicyErrors() {
  for (const error of document.querySelectorAll('#policy-form .field-error')) error.textContent = '';
  for (const input of document.querySelectorAll('#policy-form [aria-invalid]')) input.removeAttribute('aria-invalid');
}

function policyMessage(text, kind) {
  const message = $('#policy-message');
  message.textContent = text;
  message.dataset.state = kind || '';
}

function fillPolicy(policy) {
  for (const [key, id] of NUMBER_FIELDS) $(`#${id}`).value = policy[key] ?? '';
  const periods = policy.periods || {};
  for (const day of WEEKDAYS) {
    $(`#policy-period-${day}-start`).value = (periods[day] && periods[day].start) || '';
    $(`#policy-period-${day}-end`).value = (periods[day] && periods[day].end) || '';
  }
  $('#policy-dry-run').checked = Boolean(policy.dry_run);
  $('#policy-offline-lock').checked = Boolean(policy.offline_lock_enabled);
  const unlimited = policy.max_pause_minutes === null || policy.max_pause_minutes === undefined;
  $('#policy-max-pause-unlimited').checked = unlimited;
  $('#policy-max-pause').value = unlimited ? '' : policy.max_pause_minutes;
  $('#policy-max-pause').disabled = unlimited;
}

function openPolicy(deviceId) {
  const device = ((state.overview && state.overview.devices) || []).find((d) => d.device_id === deviceId);
  if (!device) return;
  const form = $('#policy-form');
  form.dataset.deviceId = deviceId;
  $('#policy-title').textContent = `修改策略 · ${device.device_name || device.device_id}`;
  clearPolicyErrors();
  policyMessage('', '');
  fillPolicy(device.policy || {});
  $('#policy-save').disabled = false;
  $('#policy-dialog').showModal();
  $('#policy-daily-limit').focus();
}

function wholeIn(input) {
  const text = input.value.trim();
  const value = Number(text);
  return WHOLE.test(text) && value >= Number(input.min) && value <= Number(input.max) ? value : null;
}

// The whole policy from the form, or null after marking every field that is wrong.
function readPolicy() {
  let firstBad = null;
  const bad = (id, message, inputs = [id]) => {
    fieldError(id, message, inputs);
    firstBad = firstBad || document.getElementById(inputs[0]);
  };
  const policy = { periods: {} };
  for (const [key, id] of NUMBER_FIELDS) {
    const input = $(`#${id}`);
    policy[key] = wholeIn(input);
    if (policy[key] === null) bad(id, `请输入 ${input.min} 到 ${input.max} 之间的整数。`);
  }
  if ($('#policy-max-pause-unlimited').checked) {
    policy.max_pause_minutes = null;
  } else {
    policy.max_pause_minutes = wholeIn($('#policy-max-pause'));
    if (policy.max_pause_minutes === null) bad('policy-max-pause', '请输入 1 到 240 之间的整数，或勾选“不限”。');
  }
  WEEKDAYS.forEach((day, index) => {
    const id = `policy-period-${day}`;
    const start = $(`#${id}-start`).value.trim();
    const end = $(`#${id}-end`).value.trim();
    const wrong = [[start, `${id}-start`], [end, `${id}-end`]].filter(([text]) => !TIME_OF_DAY.test(text));
    if (wrong.length) {
      bad(id, `${WEEKDAY_NAMES[index]}的时间须为 HH:MM 格式，例如 08:30、21:00。`, wrong.map(([, input]) => input));
    }
    policy.periods[day] = { start, end };
  });
  policy.dry_run = $('#policy-dry-run').checked;
  policy.offline_lock_enabled = $('#policy-offline-lock').checked;
  if (firstBad) {
    firstBad.focus();
    return null;
  }
  return policy;
}

// The server names the member it refused first ("periods.monday.start must be ..."); mark it.
function fieldOfServerError(message) {
  const member = String(message).split(' ')[0];
  const numeric = NUMBER_FIELDS.find(([key]) => key === member);
  if (numeric) return { id: numeric[1], inputs: [numeric[1]] };
  if (member === 'max_pause_minutes') return { id: 'policy-max-pause', inputs: ['policy-max-pause'] };
  const period = /^periods\.(\w+)(?:\.(start|end))?/.exec(member);
  if (!period || !WEEKDAYS.includes(period[1])) return null;
  const id = `policy-period-${period[1]}`;
  return { id, inputs: period[2] ? [`${id}-${period[2]}`] : [`${id}-start`, `${id}-end`] };
}

async function onPolicySave(event) {
  event.preventDefault();
  const form = $('#policy-form');
  const deviceId = form.dataset.deviceId;
  clearPolicyErrors();
  const policy = readPolicy();
  if (!policy) {
    policyMessage('有些项目需要修改，请看标出的提示。', 'error');
    return;
  }
  const save = $('#policy-save');
  save.disabled = true;
  policyMessage('正在保存…', '');
  try {
    const saved = await api('PUT', `/api/parent/devices/${encodeURIComponent(deviceId)}/policy`, policy);
    if (form.dataset.deviceId !== deviceId) return;
    fillPolicy(saved);
    policyMessage('已保存', 'ok');
    const device = ((state.overview && state.overview.devices) || []).find((d) => d.device_id === deviceId);
    setNotice(`已保存 ${device ? device.device_name || deviceId : deviceId} 的策略`);
    refresh();
  } catch (error) {
    if (error.status === 401) return;
    if (error.status === 400) {
      const field = fieldOfServerError(error.message);
      if (field) fieldError(field.id, `服务器未接受：${error.message}`, field.inputs);
      policyMessage(`服务器未接受这次修改：${error.message}`, 'error');
    } else if (error.status === 404) {
      policyMessage('这台设备已不存在。', 'error');
      refresh();
    } else {
      policyMessage(`保存失败：${error.message}`, 'error');
    }
  } finally {
    save.disabled = false;
  }
}

// --- Start ------------------------------------------------------------------------------------

async function start() {
  buildPeriodRows();
  $('#login-form').addEventListener('submit', onLogin);
  $('#logout').addEventListener('click', onLogout);
  $('#refresh').addEventListener('click', () => refresh());
  $('#policy-form').addEventListener('submit', onPolicySave);
  $('#policy-cancel').addEventListener('click', () => $('#policy-dialog').close());
  $('#policy-max-pause-unlimited').addEventListener('change', (event) => {
    const input = $('#policy-max-pause');
    input.disabled = event.target.checked;
    if (!input.disabled && !input.value) input.value = '30';
  });
  // A phone that wakes up should not show numbers that are minutes old.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refresh();
  });

  try {
    const session = await api('GET', '/api/parent/session');
    showDashboard(session.csrf_token);
  } catch (error) {
    showLogin(error.status === 401 ? '' : `无法连接服务器：${error.message}`);
  }
}

start();
