// The document endpoints: list, read, save (filling a new document's id and file name) and
// delete.
#include <string_view>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/store.h"

namespace tess {
namespace {

// The body of a save: {"doc": Doc, "content": text}; false when it has another shape.
bool readSaveBody(const Json& body, Doc& doc, std::string& content) {
  if (!body.is_object() && !body.is_null()) return false;
  if (const Json* d = findKey(body, "doc")) {
    if (!fromJson(*d, doc).ok()) return false;
  }
  return readField(body, "content", content).ok();
}

}  // namespace

namespace handlers {

// GET /api/docs
void listDocs(API& api, http::Request&, http::Response& res) {
  writeJSON(res, jsonArray(api.store.Docs()));
}

// GET /api/docs/{id}: a document whose file can't be read is as missing as one without a record.
void getDoc(API& api, http::Request& req, http::Response& res) {
  Result<DocText> d = api.store.DocContent(req.param("id"));
  if (!d) {
    writeErr(res, 404, "文档不存在");
    return;
  }
  writeJSON(res, JsonMap{{"content", std::move(d->content)}, {"doc", toJson(d->doc)}});
}

// POST /api/docs
void saveDoc(API& api, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeBody(req, res, body, kTextBodyLimit)) return;
  Doc d;
  std::string content;
  if (!readSaveBody(body, d, content)) {
    writeErr(res, 400, "请求格式错误");
    return;
  }
  // An ideographic space typed in a Chinese title counts as blank too.
  if (trimUnicodeSpace(d.title).empty()) {
    writeErr(res, 400, "请填写文档标题");
    return;
  }
  if (!d.id.empty() && !isUsableId(d.id)) {
    writeErr(res, 400, "文档 ID 无效");
    return;
  }
  if (d.id.empty()) {
    d.id = newID("doc");
    d.custom = true;
  }
  if (d.file.empty()) d.file = d.id + ".md";
  std::string lf = lowerAscii(d.file);
  // A control character would cut the name on disk before its ".md".
  if (lf.size() < 3 || !lf.ends_with(".md") || hasControlChar(lf)) {
    writeErr(res, 400, "文档文件需为 .md 后缀");
    return;
  }
  if (Status st = api.store.UpsertDoc(d.id, d.title, d.file, d.custom, content); !st.ok()) {
    writeErr(res, 500, st.error().message);
    return;
  }
  // The answer keeps the file name as sent; the store holds its base name only.
  writeJSON(res, toJson(d));
}

// DELETE /api/docs/{id}
void deleteDoc(API& api, http::Request& req, http::Response& res) {
  if (Status st = api.store.DeleteDoc(req.param("id")); !st.ok()) {
    writeErr(res, 404, st.error().message);
    return;
  }
  writeOK(res);
}

}  // namespace handlers

}  // namespace tess
