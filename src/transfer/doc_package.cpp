// Markdown documents brought in as files: the title comes from the first top-level heading.
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "store/store.h"
#include "transfer/script_package.h"

namespace tess {
namespace {

// Takes the first line whose trimmed form starts with "# ", so "## Setup" is passed over: "\n  #
// Setup \n" gives "Setup". With no such heading the file name without its last extension is used:
// "a.b.markdown" gives "a.b".
std::string docTitle(std::string_view text, const std::string& fileName) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimUnicodeSpace(text.substr(0, nl));
    if (line.starts_with("# ")) return std::string(trimUnicodeSpace(line.substr(2)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace

// The file is stored under a fresh id, "<id>.md", never under the uploaded name.
ImportOutcome<Doc> importDoc(Store& store, std::string_view body, const std::string& name) {
  using Outcome = ImportOutcome<Doc>;
  if (!validUtf8(body)) return Outcome::fail(400, "文件不是合法 UTF-8");
  std::string fileName = lastElement(name);
  if (!endsWithNoCase(fileName, ".md") && !endsWithNoCase(fileName, ".markdown"))
    return Outcome::fail(400, "请导入 .md / .markdown 文档");
  std::string title = docTitle(body, fileName);
  // Empty when the first heading has nothing after "# ", or the file name is just ".md".
  if (title.empty()) return Outcome::fail(400, "无法确定文档标题");

  Doc d;
  d.id = newID("doc");
  d.file = d.id + ".md";
  d.title = title;
  d.custom = true;
  if (Status st = store.UpsertDoc(d.id, d.title, d.file, d.custom, std::string(body)); !st)
    return Outcome::fail(500, st.error().message);
  Outcome ok;
  ok.record = d;
  return ok;
}

}  // namespace tess
