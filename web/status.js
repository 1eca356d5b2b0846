// The device's stream status page: asks the API which version to speak, then polls
// "getAllStreams" and keeps a table of the streams up to date.
//
// Every value in an answer comes from the streaming service's clients (user agents, paths and
// options are whatever a client sent), so it is only ever shown as text: elements are created
// here and filled through textContent, never from markup.

// Beside the page in every configuration: /streams/ next to /api/ on a device, / in the demo.
// A page opened as https://user:password@device/streams/ keeps that login in its base URL, and
// fetch refuses a URL that carries one; the browser adds the login it holds for the device.
function apiUrl() {
  const url = new URL('../api/stream-status.cgi', document.baseURI);
  url.username = '';
  url.password = '';
  return url;
}
const pageMajor = 1; // the API major version this page is written for
const pollMs = 2000;
// Above the program's own wait for the service (GLib's 25 s call timeout).
const requestTimeoutMs = 30000;

const absent = '—';

function text(value) {
  return value === undefined || value === null ? absent : String(value);
}

function yesNo(value) {
  return typeof value === 'boolean' ? (value ? 'yes' : 'no') : absent;
}

// address:port, an IPv6 address in brackets.
function endpoint(address, port) {
  const host = address === undefined ? '?' : String(address).includes(':') ? `[${address}]` : String(address);
  return port === undefined ? host : `${host}:${port}`;
}

function optionsText(options) {
  if (options === null || typeof options !== 'object') return absent;
  const pairs = Object.entries(options).map(([key, value]) => `${key}=${value}`);
  return pairs.length === 0 ? absent : pairs.join(', ');
}

// The table's columns: heading, the cell's text, and the value it sorts by.
const columns = [
  { key: 'id', label: 'ID', cell: (s) => text(s.id), sortBy: (s) => s.id },
  { key: 'media', label: 'Media', cell: (s) => text(s.media) },
  { key: 'direction', label: 'Direction', cell: (s) => text(s.direction) },
  { key: 'state', label: 'State', cell: (s) => text(s.state) },
  {
    key: 'route',
    label: 'Source → destination',
    // A no-break space keeps the arrow with the source when the two take a line each.
    cell: (s) => `${endpoint(s.source_address, s.source_port)}\u00a0→ ${endpoint(s.destination_address, s.destination_port)}`,
  },
  { key: 'transport', label: 'Transport', cell: (s) => text(s.transport_protocol) },
  { key: 'multicast', label: 'Multicast', cell: (s) => yesNo(s.multicast) },
  { key: 'encrypted', label: 'Encrypted', cell: (s) => yesNo(s.encrypted) },
  { key: 'mime', label: 'MIME type', cell: (s) => text(s.mime) },
  { key: 'path', label: 'Path', cell: (s) => text(s.path) },
  { key: 'user_agent', label: 'User agent', cell: (s) => text(s.user_agent) },
  { key: 'options', label: 'Options', cell: (s) => optionsText(s.options) },
];

const page = {
  pause: document.getElementById('pause'),
  summary: document.getElementById('summary'),
  updated: document.getElementById('updated'),
  problem: document.getElementById('problem'),
  table: document.getElementById('streams'),
  headings: document.querySelector('#streams thead tr'),
  body: document.querySelector('#streams tbody'),
  empty: document.getElementById('empty'),
};

const state = {
  version: null, // the version agreed with the device, asked for again after a refusal
  streams: [], // the last good answer
  lastGood: null,
  sort: { key: 'id', descending: false },
  paused: false,
  timer: null,
  inFlight: false,
  rows: new Map(), // row key -> <tr>
};

// ---- Talking to the API ----

// A fault of this page (a request it cannot make, a bug in this script) is not the device's:
// said as such, with the browser's own words for it, less any login a URL in them carries.
// Shown without the code that may have failed.
function showFault(error) {
  const words = String(error).replace(/\/\/[^/@\s]*@/g, '//');
  page.problem.textContent = `This page failed, not the device: ${words}`;
  page.problem.hidden = false;
  page.table.classList.add('stale');
  if (state.lastGood === null) page.summary.textContent = 'No answer with streams yet.';
}

// One POST to the API: { envelope } for a success answer, { problem } otherwise. The Request is
// made first: whatever it refuses (a URL, a header) is this page's fault and is thrown, so that
// only a failure of the request itself, once sent, counts as the device not answering.
async function call(message) {
  const request = new Request(apiUrl(), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(message),
    cache: 'no-store',
    credentials: 'same-origin',
    signal: AbortSignal.timeout(requestTimeoutMs),
  });
  let response;
  let body;
  try {
    response = await fetch(request);
    body = await response.text();
  } catch (error) {
    return { problem: 'Connection lost: the device did not answer.' };
  }
  if (response.status === 401) {
    return { problem: 'A login is needed (HTTP 401): reload the page and log in.' };
  }
  let envelope = null;
  try {
    envelope = JSON.parse(body);
  } catch (error) {
    envelope = null;
  }
  const error = envelope !== null && typeof envelope === 'object' ? envelope.error : undefined;
  if (error !== null && typeof error === 'object') {
    return { problem: `Error ${text(error.code)}: ${text(error.message)}`, code: error.code };
  }
  if (!response.ok || envelope === null || typeof envelope !== 'object' || typeof envelope.data !== 'object') {
    const status = `${response.status} ${response.statusText}`.trim();
    return { problem: `The server answered HTTP ${status}, not the API's JSON.` };
  }
  return { envelope };
}

function majorOf(version) {
  return Number.parseInt(String(version), 10);
}

function minorOf(version) {
  return Number.parseInt(String(version).split('.')[1] ?? '0', 10) || 0;
}

// The newest version of this page's major that the device lists.
function chooseVersion(versions) {
  const usable = Array.isArray(versions) ? versions.filter((v) => majorOf(v) === pageMajor) : [];
  usable.sort((a, b) => minorOf(b) - minorOf(a));
  return usable.length > 0 ? String(usable[0]) : null;
}

async function negotiate() {
  const answer = await call({ context: 'status-page', method: 'getSupportedVersions' });
  if (answer.problem) return answer;
  const versions = answer.envelope.data.apiVersions;
  const version = chooseVersion(versions);
  if (version === null) {
    return { problem: `The device speaks API versions ${text(versions)}; this page speaks ${pageMajor}.x.` };
  }
  state.version = version;
  return {};
}

async function askStreams() {
  if (state.version === null) {
    const agreed = await negotiate();
    if (agreed.problem) return agreed;
  }
  const answer = await call({ apiVersion: state.version, context: 'status-page', method: 'getAllStreams' });
  if (answer.code === 2100) state.version = null; // the device changed: agree afresh next time
  if (answer.problem) return answer;
  const streams = answer.envelope.data.streams;
  return Array.isArray(streams) ? { streams } : { problem: 'The answer holds no list of streams.' };
}

// ---- Showing it ----

function clock(date) {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function counted(streams, key) {
  const counts = new Map();
  for (const stream of streams) {
    const value = text(stream[key]);
    counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  return [...counts].sort(([a], [b]) => a.localeCompare(b)).map(([value, n]) => `${n} ${value}`).join(', ');
}

function showSummary(streams) {
  const n = streams.length;
  const parts = [`${n} ${n === 1 ? 'stream' : 'streams'}`];
  if (n > 0) parts.push(counted(streams, 'media'), counted(streams, 'direction'));
  page.summary.textContent = parts.join(' · ');
}

// Rows are keyed by id; streams sharing an id are told apart by their position among equals.
function rowKeys(streams) {
  const seen = new Map();
  return streams.map((stream) => {
    const id = text(stream.id);
    const nth = seen.get(id) ?? 0;
    seen.set(id, nth + 1);
    return `${id}#${nth}`;
  });
}

function newRow(key) {
  const row = document.createElement('tr');
  row.dataset.key = key;
  for (const column of columns) {
    const cell = document.createElement('td');
    cell.dataset.label = column.label;
    cell.dataset.column = column.key;
    row.append(cell);
  }
  return row;
}

function fillRow(row, stream) {
  columns.forEach((column, i) => {
    const cell = row.cells[i];
    const value = column.cell(stream);
    if (cell.textContent !== value) cell.textContent = value;
  });
}

function compareValues(a, b) {
  const missingA = a === undefined || a === null;
  const missingB = b === undefined || b === null;
  if (missingA || missingB) return missingA - missingB; // absent values last
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return String(a).localeCompare(String(b), undefined, { numeric: true });
}

// Positions in the answer, in the chosen order; equal values keep the answer's order.
function sortedOrder(streams) {
  const column = columns.find((c) => c.key === state.sort.key);
  const value = column.sortBy ?? column.cell;
  const direction = state.sort.descending ? -1 : 1;
  return streams
    .map((stream, position) => ({ position, value: value(stream) }))
    .sort((a, b) => direction * compareValues(a.value, b.value) || a.position - b.position)
    .map((entry) => entry.position);
}

// Updates the rows in place (no row is rebuilt whose stream is still there) and moves them into
// the chosen order.
function showStreams(streams) {
  const keys = rowKeys(streams);
  const wanted = new Set(keys);
  for (const [key, row] of state.rows) {
    if (!wanted.has(key)) {
      row.remove();
      state.rows.delete(key);
    }
  }
  sortedOrder(streams).forEach((position, index) => {
    const key = keys[position];
    let row = state.rows.get(key);
    if (row === undefined) {
      row = newRow(key);
      state.rows.set(key, row);
    }
    fillRow(row, streams[position]);
    if (page.body.children[index] !== row) page.body.insertBefore(row, page.body.children[index] ?? null);
  });
  page.empty.hidden = streams.length > 0;
  showSummary(streams);
}

function showOutcome(outcome) {
  const now = new Date();
  if (outcome.streams) {
    state.streams = outcome.streams;
    state.lastGood = now;
    showStreams(outcome.streams);
    page.problem.hidden = true;
    page.problem.textContent = '';
    page.table.classList.remove('stale');
    page.updated.classList.remove('stale');
    page.updated.textContent = `Last answer ${clock(now)}`;
    return;
  }
  page.problem.textContent = outcome.problem;
  page.problem.hidden = false;
  if (state.lastGood === null) {
    page.summary.textContent = 'No answer with streams yet.';
    page.updated.textContent = `Last try ${clock(now)}`;
    return;
  }
  page.table.classList.add('stale');
  page.updated.classList.add('stale');
  page.updated.textContent = `Stale: the rows are the answer of ${clock(state.lastGood)} · last try ${clock(now)}`;
}

// ---- Sorting ----

function showSortHeadings() {
  for (const heading of page.headings.children) {
    const sorted = heading.dataset.column === state.sort.key;
    if (sorted) heading.setAttribute('aria-sort', state.sort.descending ? 'descending' : 'ascending');
    else heading.removeAttribute('aria-sort');
  }
}

function sortBy(key) {
  state.sort = { key, descending: state.sort.key === key ? !state.sort.descending : false };
  showSortHeadings();
  showStreams(state.streams);
}

function buildHeadings() {
  for (const column of columns) {
    const heading = document.createElement('th');
    heading.scope = 'col';
    heading.dataset.column = column.key;
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = column.label;
    button.title = `Sort by ${column.label.toLowerCase()}`;
    button.addEventListener('click', () => sortBy(column.key));
    heading.append(button);
    page.headings.append(heading);
  }
  showSortHeadings();
}

// ---- Polling ----

function polling() {
  return !state.paused && !document.hidden;
}

// One request at a time; the next one pollMs after the last answer.
function schedule() {
  if (polling() && state.timer === null && !state.inFlight) state.timer = setTimeout(poll, pollMs);
}

function cancel() {
  if (state.timer !== null) clearTimeout(state.timer);
  state.timer = null;
}

async function poll() {
  state.timer = null;
  if (!polling() || state.inFlight) return;
  state.inFlight = true;
  try {
    showOutcome(await askStreams());
  } catch (error) {
    showFault(error);
  } finally {
    state.inFlight = false;
    schedule();
  }
}

function resume() {
  cancel();
  poll();
}

function togglePause() {
  state.paused = !state.paused;
  page.pause.textContent = state.paused ? 'Resume' : 'Pause';
  page.pause.setAttribute('aria-pressed', String(state.paused));
  document.body.classList.toggle('paused', state.paused);
  if (state.paused) cancel();
  else resume();
}

// A fault outside a poll (in a listener: sorting, pausing) reaches the page the same way.
window.addEventListener('error', (event) => showFault(event.error ?? event.message));
buildHeadings();
page.pause.addEventListener('click', togglePause);
document.addEventListener('visibilitychange', () => (document.hidden ? cancel() : resume()));
poll();
