#!/usr/bin/python3
"""Writes the small seed corpora under fuzz/corpus/<target>/ (run again after changing it)."""
import io, json, os, pathlib, zipfile

root = pathlib.Path(__file__).resolve().parent / "corpus"

def put(target, name, data):
    d = root / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())

def zipped(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in entries:
            z.writestr(name, body)
    return buf.getvalue()

script = {"id": "sc-1700000000000000000", "name": "巡检", "file": "linux/check.sh", "language": "bash",
          "system": "linux", "risk": "low", "params": [{"name": "N", "label": "n", "default": "3"}],
          "files": ["lib.sh"], "docIds": ["doc-1"], "updatedAt": "2025-01-31T23:59:59Z"}
host = {"id": "host-1", "name": "db1", "address": "127.0.0.1", "port": 22, "os": "linux",
        "protocol": "ssh", "user": "root", "password": "pw", "tags": ["a"]}
run = {"id": "run-1", "scriptId": "sc-1", "hostId": "host-1", "status": "success", "exitCode": 0,
       "startedAt": "2025-01-31T23:59:59Z", "endedAt": "2025-02-01T00:00:01Z", "env": {"A": "1"}}
sched = {"id": "sched-1", "name": "每日", "scriptId": "sc-1", "kind": "daily", "at": "03:30",
         "everyMinutes": 0, "enabled": True, "hostIds": ["host-1"]}
config = {"updateSource": "http://127.0.0.1:9/", "cloud": {"enabled": True, "url": "http://127.0.0.1:9/dav",
          "user": "u", "password": "p", "keep": 5}}
runreq = {"scriptId": "sc-1", "hostIds": ["host-1"], "args": "-n 3 'a b'", "env": {"X": "1"}, "serviceId": ""}
for n, v in [("script", script), ("host", host), ("run", run), ("schedule", sched),
             ("config", config), ("runrequest", runreq), ("catalog", {"scripts": [script], "docs": []}),
             ("hosts", [host, host]), ("odd", {"ID": 1, "Name": None, "params": "x", "port": 1e400})]:
    put("records", n + ".json", json.dumps(v, ensure_ascii=False))

manifest = json.dumps({"app": "tessaline", "version": 1, "kind": "workspace"})
put("workspace_import", "small.zip", zipped([
    ("manifest.json", manifest), ("catalog.json", json.dumps({"scripts": [script], "docs": []})),
    ("hosts.json", json.dumps([host])), ("services.json", "[]"), ("schedules.json", "[]"),
    ("scripts/linux/check.sh", "#!/bin/bash\necho ok\n"), ("scripts/linux/lib.sh", "x=1\n"),
    ("runs.json", json.dumps([run])), ("logs/run-1.log", "line\n")]))
put("workspace_import", "evil.zip", zipped([("manifest.json", manifest), ("../escape.json", "[]"),
                                              ("scripts/../../x.sh", "echo")]))
put("workspace_import", "foreign.zip", zipped([("manifest.json", '{"app":"other"}')]))

meta = dict(script, file="check.sh")
put("script_package", "pkg.zip", zipped([("manifest.json", json.dumps({"app": "tessaline", "kind": "script"})),
                                         ("meta.json", json.dumps(meta, ensure_ascii=False)),
                                         ("check.sh", "#!/bin/bash\necho ok\n"), ("lib.sh", "x=1\n")]))
put("script_package", "evil.zip", zipped([("meta.json", json.dumps(meta)), ("check.sh", "echo"),
                                          ("../../lib.sh", "x")]))
put("script_package", "doc.md", "# 手册\n\n正文\n")

put("dav_listing", "listing.xml", """<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/backup/</D:href>
<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/dav/backup/tessaline-20250131-235959.123.zip</D:href>
<D:propstat><D:prop><D:getcontentlength>2048</D:getcontentlength><D:getlastmodified>Fri, 31 Jan 2025 15:59:59 GMT</D:getlastmodified><D:resourcetype/></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>http://127.0.0.1:8080/dav/backup/tessaline-2025%2002.zip</D:href></D:response>
</D:multistatus>""")

put("update_manifest", "latest.json", json.dumps({"app": "tessaline", "version": "1.5.0", "file": "Tessaline-1.5.0",
    "sha256": "00" * 32, "notes": "修复", "releasedAt": "2025-01-31", "kind": "exe"}, ensure_ascii=False))
put("update_manifest", "setup.json", json.dumps({"version": "2.0.0-rc_1", "url": "https://127.0.0.1/x", "kind": "setup"}))
put("update_manifest", "bad.json", '{"version": "../../x"}')

api = {"vars": {"base": "http://127.0.0.1:9"}, "requests": [{"name": "meta", "method": "GET",
       "url": "{{base}}/api/meta", "headers": {"Accept": "application/json"}, "expectStatus": 200,
       "expectContains": "version", "expectJson": {"data.items.0.name": "x"}, "save": {"v": "version"}}]}
put("api_script", "doc.txt", "data.items.0.name\n" + json.dumps(api))
put("api_script", "path.txt", 'a.b.2.c\n{"a":{"b":[1,2,{"c":1.5e300}]}}')

for i, s in enumerate(["-n 3 'a b' \"c\\\"d\"", "plain", "'unterminated", "a\\ b \\\\ ''", "中文 参数"]):
    put("split_args", f"args{i}.txt", s)

def le16(n): return n.to_bytes(2, "little")
def le32(n): return n.to_bytes(4, "little")
def u16(s): return s.encode("utf-16-le")
name = u16("Server")
info = le16(2) + le16(12) + u16("Domain") + le16(1) + le16(12) + u16("Server") + le16(7) + le16(8) + b"\0" * 8 + b"\0\0\0\0"
msg = b"NTLMSSP\0" + le32(2) + le16(len(name)) + le16(len(name)) + le32(56) + le32(0xE28A8233)
msg += bytes.fromhex("0123456789abcdef") + b"\0" * 8 + le16(len(info)) + le16(len(info)) + le32(56 + len(name))
msg += bytes.fromhex("060070170000000f") + name + info
put("ntlm_challenge", "challenge.bin", msg)
put("ntlm_challenge", "short.bin", msg[:40])

put("wsman", "receive.xml", """<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:rsp="http://schemas.microsoft.com/wbem/wsman/1/windows/shell"><s:Body>
<rsp:ReceiveResponse><rsp:Stream Name="stdout" CommandId="C1">aGVs</rsp:Stream><rsp:Stream Name="stderr" CommandId="C1">b29w cw==</rsp:Stream>
<rsp:CommandState CommandId="C1" State="http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done"><rsp:ExitCode>7</rsp:ExitCode></rsp:CommandState></rsp:ReceiveResponse></s:Body></s:Envelope>""")
put("wsman", "shell.xml", """<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:w="http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd" xmlns:rsp="http://schemas.microsoft.com/wbem/wsman/1/windows/shell"><s:Body>
<rsp:Shell><rsp:ShellId>11111111-2222-3333-4444-555555555555</rsp:ShellId></rsp:Shell><w:ResourceCreated><w:SelectorSet><w:Selector Name="ShellId">1111</w:Selector></w:SelectorSet></w:ResourceCreated>
<rsp:CommandResponse><rsp:CommandId>C1</rsp:CommandId></rsp:CommandResponse></s:Body></s:Envelope>""")
put("wsman", "fault.xml", """<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:w="http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"><s:Body><s:Fault>
<s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>w:TimedOut</s:Value></s:Subcode></s:Code>
<s:Reason><s:Text xml:lang="en-US">The operation timed out.</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>""")

put("console_message", "resize.json", '{"type":"resize","cols":120,"rows":40}')
put("console_message", "input.json", '{"type":"input","data":"ls\\r"}')
put("console_message", "big.json", '{"type":"resize","cols":1e12,"rows":-1}')

heads = {
    "get.txt": "GET /api/scripts?id=sc-1&name=%E5%B7%A1 HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nAccept: */*\r\n\r\n",
    "post.txt": "POST /api/hosts HTTP/1.1\r\nHost: localhost:8090\r\nOrigin: http://localhost:8090\r\n"
                "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}",
    "preflight.txt": "OPTIONS /api/hosts HTTP/1.1\r\nHost: [::1]:8090\r\nOrigin: http://example.test\r\n"
                     "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-custom\r\n\r\n",
    "absolute.txt": "GET http://127.0.0.1:8090/api/runs/run-1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
    "folded.txt": "GET / HTTP/1.0\r\nHost: a\r\nX-Folded: one\r\n two\r\nCookie: a=b; c=d\r\n\r\n",
    "websocket.txt": "GET /api/hosts/h-1/console/ws HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
}
for n, v in heads.items():
    put("request_head", n, v)
