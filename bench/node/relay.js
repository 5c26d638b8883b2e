'use strict';
// The Node relay that relay_bench measures beside the plugin: the same job, done the way a Node
// plugin author would do it, on Touch Portal's `touchportal-api` and Streamer.bot's
// `@streamerbot/client`.
//
// It pairs with Touch Portal as Brindle_StreamerBot, connects to Streamer.bot with the settings
// Touch Portal sends, subscribes to the events the plugin subscribes to, and writes the same
// Touch Portal lines as the plugin, byte for byte: the same states, in the same order, with the
// same JSON escapes. Buttons that run an action send the same DoAction request (without the
// plugin's trailing line feed). It exits 0 on closePlugin and 1 when Touch Portal goes away.
//
// Where a library is not used as is, the comment there says why.

// touchportal-api reads the plugin's version from the package.json of the "app root", which
// app-root-dir takes from the working directory when that holds a package.json; relay_bench may
// start us anywhere, so the root is this folder.
global['app-root-dir'] = __dirname;

const { randomUUID } = require('node:crypto');
// The package's "main" names a file that only its install script would build (with tsc, which it
// does not ship); the client itself is plain JavaScript.
const TouchPortalClient = require('touchportal-api/src/client');
const { StreamerbotClient } = require('@streamerbot/client');
const { WebSocket } = require('ws');

// @streamerbot/client removes the message listener of each request, and of the opening greeting,
// through the `signal` option of addEventListener. Browsers honour it; ws, which the client uses
// under Node, ignores it. Every request would leave behind a listener that decodes and parses each
// later message (five of them after connecting: most of the CPU per event), and their number
// would grow without bound. This gives ws's addEventListener the standard `signal` behaviour.
const addEventListener = WebSocket.prototype.addEventListener;
WebSocket.prototype.addEventListener = function addEventListenerWithSignal(type, handler, options = {}) {
  const signal = options?.signal;
  if (signal?.aborted) return;
  addEventListener.call(this, type, handler, options);
  signal?.addEventListener('abort', () => this.removeEventListener(type, handler), { once: true });
};

const kPluginId = 'Brindle_StreamerBot';

// Settings, by their names in entry.tp.
const kSettingAddress = 'Address';
const kSettingPort = 'Websocket Port';
const kSettingEndpoint = 'Websocket Endpoint';
const kSettingReconnectDelay = 'Reconnect Delay (seconds)';
const kSettingHideDisabled = 'Hide disabled actions';
const kSettingPassword = 'Password';

// A delay of 0 or a typo must not turn the retries into a busy loop; setTimeout takes at most
// 2^31-1 ms.
const kShortestDelaySeconds = 1;
const kLongestDelaySeconds = 24 * 60 * 60;

// Lines longer than this from Touch Portal are skipped (as the plugin does).
const kMaxLineLength = 16 * 1024 * 1024;
// Touch Portal's lines that are written but not yet taken: past this, Streamer.bot's messages are
// no longer read until they drain, so a stalled Touch Portal cannot make us hold an unbounded
// backlog.
const kMaxUnsentBytes = 4 * 1024 * 1024;
// Lines of events that arrived together go out in one write, once the messages read so far are
// handled or once they reach this size.
const kBatchBytes = 64 * 1024;

function log(...args) {
  console.log(new Date().toISOString(), ':', ...args);
}

// ---------------------------------------------------------------- JSON text as the plugin writes it

// JSON.stringify, plus the escapes the plugin writes and it does not: the HTML-sensitive
// characters, and U+2028 and U+2029, which end lines in JavaScript.
const kExtraEscapes = { '<': '\\u003c', '>': '\\u003e', '&': '\\u0026', '\u2028': '\\u2028', '\u2029': '\\u2029' };
const kNeedsExtra = /[<>&\u2028\u2029]/;
const kExtra = /[<>&\u2028\u2029]/g;

function jsonString(text) {
  const s = JSON.stringify(text);
  return kNeedsExtra.test(s) ? s.replace(kExtra, (c) => kExtraEscapes[c]) : s;
}

// The member `key` of `object`: the exact key first, then one that differs only in letter case,
// as the plugin reads Streamer.bot's messages.
function member(object, key) {
  if (object === null || typeof object !== 'object' || Array.isArray(object)) return undefined;
  const exact = object[key];
  if (exact !== undefined) return exact;
  const folded = key.toLowerCase();
  for (const k of Object.keys(object)) {
    if (k.toLowerCase() === folded) return object[k];
  }
  return undefined;
}

// A member that is missing or of the wrong type reads as the zero value.
const text = (v) => (typeof v === 'string' ? v : '');
const integer = (v) => (Number.isSafeInteger(v) ? String(v) : '0');
const list = (v) => (Array.isArray(v) ? v : []);
// A number or any other value as its JSON text; a string as itself.
const anyText = (v) => (typeof v === 'string' ? v : v === undefined ? '' : JSON.stringify(v));

// ---------------------------------------------------------------- Touch Portal

const tp = new TouchPortalClient({ pluginId: kPluginId, logCallback: (level, ...args) => log(level, ...args) });
const settings = new Map();
let started = false;

// Every line for Touch Portal goes through `out`, so they leave in the order they were made.
// touchportal-api's stateUpdate writes no "name" member and escapes only what JSON.stringify
// does, and its send() takes two socket writes per message; the plugin's lines are
// {"type":"stateUpdate","id":…,"name":"","value":…}, so they are written here on the client's
// socket.
let out = '';
let flushQueued = false;
let holding = false;  // Streamer.bot is not read until Touch Portal takes what it has been sent

function flush() {
  flushQueued = false;
  if (out.length === 0 || !tp.socket || tp.socket.destroyed) return;
  tp.socket.write(out);
  out = '';
  if (tp.socket.writableLength <= kMaxUnsentBytes) return;
  // Paused each time, since a connection made meanwhile starts out reading.
  sbSocket()?.pause();
  if (holding) return;
  holding = true;
  tp.socket.once('drain', () => {
    holding = false;
    sbSocket()?.resume();
  });
}

function emit(line) {
  out += line;
  if (out.length >= kBatchBytes) {
    flush();
  } else if (!flushQueued) {
    flushQueued = true;
    setImmediate(flush);
  }
}

const statePrefixes = new Map();
function setState(id, value) {
  let prefix = statePrefixes.get(id);
  if (prefix === undefined) {
    prefix = `{"type":"stateUpdate","id":${jsonString(id)},"name":"","value":`;
    statePrefixes.set(id, prefix);
  }
  emit(`${prefix}${jsonString(value)}}\n`);
}

function setChoices(id, values) {
  emit(`{"type":"choiceUpdate","id":${jsonString(id)},"name":"","value":[${values.map(jsonString).join(',')}]}\n`);
}

function readSettings(items) {
  for (const item of list(items)) {
    if (item === null || typeof item !== 'object') continue;
    for (const [name, value] of Object.entries(item)) settings.set(name, typeof value === 'string' ? value : '');
  }
}

function onSettings(items) {
  readSettings(items);
  listenForAlerts(sb);
  if (!started) {
    started = true;
    connect();
  } else if (retryTimer) {
    // A reconnect wait in progress ends: the next attempt uses the new settings.
    clearTimeout(retryTimer);
    retryTimer = null;
    connect();
  }
}

// Actions that run a Streamer.bot action: by its id, or by its name.
const kByIdActions = new Set(['streamerbot_id', 'streamerbot_id_ad']);
const kByNameActions = new Set(['streamerbot_list', 'streamerbot_name', 'streamerbot_list_ad', 'streamerbot_name_ad']);

// "key=value, key2=value2": a piece without "=" ends the list; keys and values are trimmed of
// white space, and a value ends at a second "=".
function formatArguments(argumentText) {
  const args = {};
  for (const raw of argumentText.split(',')) {
    const piece = raw.trim();
    const equals = piece.indexOf('=');
    if (equals < 0) break;
    args[piece.slice(0, equals)] = piece.slice(equals + 1).split('=')[0];
  }
  // The plugin writes the arguments as a sorted map.
  return Object.fromEntries(Object.entries(args).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

function onAction(message) {
  const id = text(message.actionId);
  if (id === 'streamerbot_clearCredits') {
    log('Clear Credits Triggered');
    // The plugin writes this request as a sorted map.
    return request((id) => ({ id, request: 'ClearCredits' }), 'clear credits');
  }
  const byId = kByIdActions.has(id);
  if (!byId && !kByNameActions.has(id)) return;
  const data = list(message.data);
  if (data.length === 0) return log(`Action "${id}" arrived without data items; nothing was sent to StreamerBot`);
  const target = text(data[0]?.value);
  const argumentText = data.length >= 2 ? text(data[1]?.value) : '';
  const args = argumentText.includes('=') ? formatArguments(argumentText) : null;
  log(`Triggered "${target}"`);
  // The members in the plugin's order: request, action {name, id}, args, id. doAction() writes
  // the action as {id, name} and a request id that is not a UUID, so the request is made here.
  const action = { name: byId ? '' : target, id: byId ? target : '' };
  request((requestId) => ({ request: 'DoAction', action, args, id: requestId }), 'trigger action');
}

// ---------------------------------------------------------------- Streamer.bot

// What each event sets, grouped by source; `set` appends one state line.
const kEventTable = {
  // Twitch
  'Twitch.Cheer': (d, set) => {
    const message = member(d, 'message');
    set('twitch_last_cheer', text(member(message, 'displayName')));
    set('twitch_cheer_amount', integer(member(message, 'bits')));
  },
  'Twitch.PollCreated': (d, set) => {
    log('Poll Created');
    set('twitch_poll_id', text(member(d, 'id')));
    set('twitch_poll_title', text(member(d, 'title')));
    set('twitch_poll_active', 'true');
    setSlots(set, list(member(d, 'choices')), 5, 'twitch_poll_opt');
  },
  'Twitch.PollCompleted': (d, set) => pollEnded(d, set, 'Poll Completed'),
  'Twitch.PollTerminated': (d, set) => pollEnded(d, set, 'Poll Terminated'),
  'Twitch.PredictionCreated': (d, set) => {
    log('Prediction Created');
    set('twitch_prediction_active', 'true');
    set('twitch_prediction_title', text(member(d, 'title')));
    set('twitch_prediction_id', text(member(d, 'id')));
    setSlots(set, list(member(d, 'outcomes')), 10, 'twitch_prediction_opt');
  },
  'Twitch.PredictionCompleted': (d, set) => {
    log('Prediction Solved');
    set('twitch_prediction_active', 'false');
    set('twitch_prediction_winner', text(member(member(d, 'winning_outcome'), 'title')));
  },
  'Twitch.PredictionCanceled': (d, set) => {
    log('Prediction Cancelled');
    set('twitch_prediction_active', 'false');
  },
  'Twitch.HypeTrainStart': (d, set) => {
    log('Hype Train Started!');
    set('twitch_hypetrain_active', 'true');
    set('twitch_hypetrain_level', integer(member(d, 'level')));
  },
  'Twitch.HypeTrainLevelUp': (d, set) => {
    log('Hype Train Leveld Up!');
    set('twitch_hypetrain_level', integer(member(d, 'level')));
  },
  'Twitch.HypeTrainEnd': (d, set) => {
    log('Hype Train Ended');
    set('twitch_hypetrain_active', 'false');
  },
  // YouTube: the chat event's type on the wire is "Message"
  'YouTube.Message': (d, set) => {
    set('youtube_last_chat_user', text(member(member(d, 'user'), 'name')));
    set('youtube_last_chat_msg', text(member(d, 'message')));
  },
  // Application: the action list changed
  'Application.ActionAdded': () => 'actions',
  'Application.ActionUpdated': () => 'actions',
  'Application.ActionDeleted': () => 'actions',
  // Donations
  'StreamElements.Tip': (d, set) => donation(d, set, text(member(d, 'username')), 'StreamElements'),
  'Streamlabs.Donation': (d, set) => donation(d, set, text(member(d, 'from')), 'Streamlabs'),
  // General
  'General.Custom': (d, set, payload) => log('Custom Event Data:', JSON.stringify(payload)),
};

// ---------------------------------------------------------------- alerts

// With "Alerts" set, the Twitch alerts of the benchmark's mix: the "last" states, then the event
// with this occurrence's values as local states, each value read from its places in order, as
// the plugin reads them.
const firstText = (...values) => values.map(text).find((t) => t !== '') ?? '';
const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const firstNumber = (...values) => values.map(number).find((t) => t !== '') ?? '';
const firstNumberOrText = (...values) =>
  values.map((v) => (typeof v === 'string' ? v : number(v))).find((t) => t !== '') ?? '';
const who = (d) =>
  firstText(member(member(d, 'user'), 'name'), member(d, 'user_name'), member(d, 'displayName'),
    member(member(d, 'message'), 'displayName'));

function trigger(eventId, states) {
  const values = Object.entries(states).map(([id, value]) => `${jsonString(id)}:${jsonString(value)}`);
  emit(`{"type":"triggerEvent","eventId":${jsonString(eventId)},"states":{${values.join(',')}}}\n`);
}

// The session's counters go up by one with every alert after its event.
const counters = new Map();
function count(name) {
  const value = (counters.get(name) ?? 0) + 1;
  counters.set(name, value);
  setState(`streamerbot_session_${name}`, String(value));
}

const kAlertTable = {
  'Twitch.Follow': (d) => {
    const user = who(d);
    setState('streamerbot_twitch_last_follower', user);
    trigger('streamerbot_twitch_follow', { streamerbot_twitch_follow_user: user });
    count('follows');
  },
  'Twitch.Sub': (d) => {
    const user = who(d);
    const tier = firstNumberOrText(member(d, 'sub_tier'), member(d, 'subTier'), member(d, 'tier'));
    const flag = member(d, 'is_prime') ?? member(d, 'isPrime');
    setState('streamerbot_twitch_last_sub', user);
    setState('streamerbot_twitch_last_sub_tier', tier);
    trigger('streamerbot_twitch_sub', {
      streamerbot_twitch_sub_user: user,
      streamerbot_twitch_sub_tier: tier,
      streamerbot_twitch_sub_prime: typeof flag === 'boolean' ? String(flag) : '',
    });
    count('subs');
  },
  'Twitch.Raid': (d) => {
    const user = firstText(member(d, 'from_broadcaster_user_name'), member(member(d, 'user'), 'name'),
      member(d, 'user_name'), member(d, 'displayName'));
    const viewers = firstNumber(member(d, 'viewers'), member(d, 'viewerCount'));
    setState('streamerbot_twitch_last_raider', user);
    setState('streamerbot_twitch_last_raid_viewers', viewers);
    trigger('streamerbot_twitch_raid', { streamerbot_twitch_raid_user: user, streamerbot_twitch_raid_viewers: viewers });
    count('raids');
  },
  'Twitch.RewardRedemption': (d) => {
    const user = who(d);
    const reward = member(d, 'reward');
    const title = firstText(member(reward, 'title'), member(d, 'title'));
    setState('streamerbot_twitch_last_redeemer', user);
    setState('streamerbot_twitch_last_reward', title);
    trigger('streamerbot_twitch_redemption', {
      streamerbot_twitch_redemption_user: user,
      streamerbot_twitch_redemption_reward: title,
      streamerbot_twitch_redemption_cost: firstNumber(member(reward, 'cost'), member(d, 'cost')),
      streamerbot_twitch_redemption_input: text(member(d, 'user_input')),
    });
    count('redemptions');
  },
};

const alertsOn = () => (settings.get('Alerts') ?? '').trim() !== '';
let alertsListening = null;  // the client that has the alert listeners

// The library subscribes to a listener's event when it is added to a connected client, and on
// every connection after that.
function listenForAlerts(client) {
  if (!client || alertsListening === client || !alertsOn()) return;
  alertsListening = client;
  for (const [name, branch] of Object.entries(kAlertTable)) {
    client.on(name, guarded(name, (payload) => branch(payload?.data)));
  }
}

function pollEnded(d, set, what) {
  log(what);
  set('twitch_poll_active', 'false');
  set('twitch_poll_winner', text(member(member(d, 'winningChoice'), 'title')));
}

// Option slots 1..`slots` from `choices`: entries past the last slot are left out, missing ones
// are empty.
function setSlots(set, choices, slots, prefix) {
  for (let n = 1; n <= slots; ++n) {
    const choice = choices[n - 1];
    set(`${prefix}${n}`, text(member(choice, 'title')));
    set(`${prefix}${n}_id`, text(member(choice, 'id')));
  }
}

function donation(d, set, donor, platform) {
  const amount = `${anyText(member(d, 'amount'))} ${text(member(d, 'currency'))}`;
  log(`${donor} donated ${amount} [${platform}]`);
  set('donation_user', donor);
  set('donation_amount', amount);
}

let sb = null;          // the client of the current connection attempt
let retryTimer = null;  // the wait before the next attempt
let closing = false;

// The WebSocket under the client (ws's), for flow control.
function sbSocket() {
  return sb && sb.socket && typeof sb.socket.pause === 'function' ? sb.socket : null;
}

function reconnectDelaySeconds() {
  const parsed = /^[+-]?\d+$/.test(settings.get(kSettingReconnectDelay) ?? '')
    ? Number(settings.get(kSettingReconnectDelay))
    : 0;
  return Math.min(Math.max(parsed, kShortestDelaySeconds), kLongestDelaySeconds);
}

// One client per attempt: the library's own reconnection waits 1 s, 2 s, 3 s … whatever the
// Reconnect Delay setting says, and a client it has given up on has dropped its listeners; a new
// client also starts with the settings as they are now.
function connect() {
  if (closing) return;
  const port = Number.parseInt(settings.get(kSettingPort) ?? '', 10);
  const client = new StreamerbotClient({
    host: settings.get(kSettingAddress) || '127.0.0.1',
    port: Number.isInteger(port) ? port : 8080,
    endpoint: settings.get(kSettingEndpoint) || '/',
    password: settings.get(kSettingPassword) || undefined,
    immediate: false,
    autoReconnect: false,
    logLevel: 'warn',
    onConnect: () => {
      if (client !== sb) return;
      log('Connected with StreamerBot ✅');
      setState('streamerbot_connected', 'Connected');
      requestActions(client);
    },
    onDisconnect: () => {
      if (client !== sb) return;
      lost();
    },
    onData,
  });
  // One listener per event of the table: the client subscribes to exactly these on every
  // connection, as the plugin does.
  for (const [name, branch] of Object.entries(kEventTable)) {
    client.on(name, (payload) => {
      const followUp = branch(payload?.data, setState, payload);
      if (followUp === 'actions') {
        log('Actions updated');
        requestActions(client);
      }
    });
  }
  sb = client;
  listenForAlerts(client);
  client.connect(10000).catch(() => {
    // A connection that never opened leaves no close event behind: end it so that the next
    // attempt follows.
    if (client === sb && client.socket && client.socket.readyState !== client.socket.OPEN) {
      client.disconnect().catch(() => {});
    }
  });
}

function lost() {
  if (closing || retryTimer) return;
  const delay = reconnectDelaySeconds();
  // The client has `info` once Streamer.bot greeted it.
  if (sb?.info) {
    log(`Lost connection to StreamerBot, trying again in ${delay} seconds...`);
    setState('streamerbot_connected', 'Disconnected');
  } else {
    log(`Couldn't connect to StreamerBot, trying again in ${delay} seconds...`);
  }
  retryTimer = setTimeout(() => {
    retryTimer = null;
    connect();
  }, delay * 1000);
}

function requestActions(client) {
  client
    .getActions()
    .then((reply) => {
      if (client !== sb) return;
      const hideDisabled = (settings.get(kSettingHideDisabled) ?? '').toLowerCase() === 'true';
      const actions = list(reply.actions).filter((a) => a !== null && typeof a === 'object');
      const names = actions.filter((a) => a.enabled === true || !hideDisabled).map((a) => text(a.name));
      setChoices('actionList', names);
      const disabled = actions.filter((a) => a.enabled !== true).length;
      log(`Got ${actions.length} SB Actions ✅ (${disabled} Disabled)`);
    })
    .catch((e) => log('Failed to get the actions:', e.message));
}

// A request made by `make` with a UUID for its id, as the plugin sends them, not waited for: the
// client's request() would keep a listener that parses every message until the answer comes or
// 10 s pass.
// Refusals are logged as they arrive (onData).
function request(make, what) {
  if (!sb || !sb.socket || sb.socket.readyState !== sb.socket.OPEN) {
    return log(`Failed to ${what}: not connected to StreamerBot`);
  }
  sb.send(make(randomUUID()));
}

function onData(payload) {
  if (payload?.status === 'error' && payload.id !== undefined) {
    log(`StreamerBot refused request ${payload.id}${payload.error ? `: ${payload.error}` : ''}`);
  }
}

// ---------------------------------------------------------------- start

// A throw in a handler would escape into the library's socket callbacks and end the process.
const guarded = (what, handler) => (...args) => {
  try {
    handler(...args);
  } catch (e) {
    log(`${what} failed:`, e);
  }
};

tp.on('Settings', guarded('settings', onSettings));
tp.on('Action', guarded('action', (message, held) => {
  if (held === null) onAction(message);
}));
tp.on('Close', () => {
  closing = true;
  flush();
  process.exit(0);
});
tp.on('disconnected', () => {
  if (!closing) process.exit(1);
});
// exitOnClose would end the process with status 0 whenever Touch Portal goes away; the plugin
// reports that with 1, and exits 0 only on closePlugin.
tp.connect({ exitOnClose: false });
// touchportal-api leaves Nagle's algorithm on; with the peer's delayed acknowledgements a state
// line could wait tens of milliseconds behind the one before it.
tp.socket.setNoDelay(true);

// touchportal-api's reader keeps a line whole whatever its length, and throws (ending the process)
// on a line that is JSON but no object, such as `null`. So lines are framed here first, with a
// bound, and only objects are handed to its reader, one whole line at a time.
function checkLinesBefore(socket) {
  const [libraryReader] = socket.listeners('data');
  socket.removeListener('data', libraryReader);
  let pending = '';
  let skipping = false;  // inside a line that grew past the bound, up to its line feed
  const take = (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return log('Touch Portal sent a line that is not JSON; skipped');
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      return log('Touch Portal sent a line that is not a JSON object; skipped');
    }
    libraryReader(`${line}\n`);
  };
  socket.on('data', (chunk) => {
    let start = 0;
    for (let nl = chunk.indexOf('\n'); nl >= 0; nl = chunk.indexOf('\n', start)) {
      const line = pending + chunk.slice(start, nl);
      const skipped = skipping;
      pending = '';
      skipping = false;
      start = nl + 1;
      if (!skipped) take(line);
    }
    if (skipping) return;
    pending += chunk.slice(start);
    if (pending.length > kMaxLineLength) {
      log(`A line from Touch Portal passed ${kMaxLineLength} characters; skipped`);
      pending = '';
      skipping = true;
    }
  });
}
checkLinesBefore(tp.socket);
