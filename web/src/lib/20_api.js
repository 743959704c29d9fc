// Reads an answer as JSON (a body that is not JSON counts as an empty object) and
// turns a failed status into an error carrying the server's message.
async function readAnswer(res) {
  let body = {};
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : {};
  } catch (_) { body = {}; }
  if (body === null) body = {};
  if (!res.ok) {
    const msg = (body && typeof body === 'object' && !Array.isArray(body) && body.error) || res.statusText || ('HTTP ' + res.status);
    throw new Error(msg);
  }
  return body;
}

// api(path, {method, body}): JSON requests to our own origin only.
async function api(path, opts) {
  const o = opts || {};
  const init = { method: o.method || (o.body !== undefined ? 'POST' : 'GET'), credentials: 'omit' };
  if (o.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(o.body);
  }
  return readAnswer(await fetch(path, init));
}

// Uploads a chosen file as the raw request body, reading the answer like api.
async function upload(path, file, type) {
  const init = { method: 'POST', body: file, credentials: 'omit' };
  if (type) init.headers = { 'Content-Type': type };
  return readAnswer(await fetch(path, init));
}
