// A script's file belongs to one script: saving another script on it is refused with the name
// of its owner, and deleting a script leaves every file another script still uses.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"
#include "support/api_server.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::ApiReply;

class ScriptFiles : public ::testing::Test {
 protected:
  // The real built-in library: the report came from its linux/sysinfo.sh.
  test::ApiServer srv;

  fs::path scripts() const { return srv.dataDir() / "scripts"; }
  ApiReply saveScript(const Json& script, const std::string& content) {
    return srv.call("POST", "/api/scripts", Json{{"script", script}, {"content", content}});
  }
};

TEST_F(ScriptFiles, ANewScriptOnAnotherScriptsFileIsRefusedNamingIt) {
  const std::string builtin = test::readText(scripts() / "linux" / "sysinfo.sh");
  ASSERT_FALSE(builtin.empty());
  // The same path however it is spelled: as the store resolves it.
  for (std::string file : {"linux/sysinfo.sh", "linux\\sysinfo.sh", "./linux//sysinfo.sh",
                           "linux/./sysinfo.sh"}) {
    ApiReply r = saveScript(Json{{"name", "mine"}, {"file", file}, {"os", "linux"}}, "echo mine\n");
    EXPECT_EQ(r.status, 409) << file << ": " << r.body;
    EXPECT_EQ(r.json.value("error", ""),
              "文件 linux/sysinfo.sh 已被脚本「Linux 系统概况」使用，请换一个文件名")
        << file;
  }
  EXPECT_EQ(test::readText(scripts() / "linux" / "sysinfo.sh"), builtin) << "nothing overwritten";
  size_t users = 0;
  for (const Script& s : srv.store().Scripts()) users += s.file == "linux/sysinfo.sh";
  EXPECT_EQ(users, 1u);

  // A companion file of another script is taken too; so is an existing script moved onto a
  // taken file. The store refuses it itself, whoever asks.
  ASSERT_EQ(saveScript(Json{{"id", "kit"}, {"name", "kit"}, {"file", "linux/kit.sh"}, {"os", "linux"},
                            {"files", {"linux/kit.sh", "linux/kit_lib.sh"}}},
                       "echo kit\n")
                .status,
            200);
  ApiReply onCompanion = saveScript(Json{{"name", "lib"}, {"file", "linux/kit_lib.sh"}}, "echo x\n");
  EXPECT_EQ(onCompanion.status, 409) << onCompanion.body;
  EXPECT_NE(onCompanion.body.find("「kit」"), std::string::npos) << onCompanion.body;
  Script moved = *srv.store().Script("kit");
  moved.file = "linux/sysinfo.sh";
  Status st = srv.store().UpsertScript("echo moved\n", moved);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(test::readText(scripts() / "linux" / "sysinfo.sh"), builtin);

  // Saving a script again on its own file stays allowed.
  EXPECT_EQ(saveScript(Json{{"id", "kit"}, {"name", "kit 2"}, {"file", "linux/kit.sh"}, {"os", "linux"},
                            {"files", {"linux/kit.sh", "linux/kit_lib.sh"}}},
                       "echo kit 2\n")
                .status,
            200);
  EXPECT_EQ(test::readText(scripts() / "linux" / "kit.sh"), "echo kit 2\n");
}

TEST_F(ScriptFiles, DeletingAScriptKeepsTheFilesOthersStillUse) {
  // Two custom scripts sharing a companion, and one listing a built-in's file among its
  // companions (older versions let both through).
  auto custom = [](const std::string& id, std::vector<std::string> files) {
    Script s;
    s.id = s.name = id;
    s.file = files.front();
    s.os = "linux";
    s.custom = true;
    s.files = std::move(files);
    return s;
  };
  Script a = custom("a", {"linux/a.sh", "linux/common.sh"});
  Script b = custom("b", {"linux/b.sh", "linux\\common.sh"});
  Script c = custom("c", {"linux/c.sh", "linux/./sysinfo.sh"});
  for (const auto& [file, text] : std::map<std::string, std::string>{
           {"linux/a.sh", "a"}, {"linux/b.sh", "b"}, {"linux/c.sh", "c"}, {"linux/common.sh", "common"}})
    test::writeText(scripts() / file, text);
  for (const Script& s : {a, b, c}) ASSERT_TRUE(srv.store().UpsertScript("", s).ok()) << s.id;

  EXPECT_EQ(srv.call("DELETE", "/api/scripts/c").status, 200);
  EXPECT_FALSE(fs::exists(scripts() / "linux" / "c.sh"));
  EXPECT_TRUE(fs::exists(scripts() / "linux" / "sysinfo.sh")) << "the built-in still uses it";
  ApiReply builtin = srv.call("GET", "/api/scripts/lx-sysinfo");
  EXPECT_EQ(builtin.status, 200) << builtin.body;

  EXPECT_EQ(srv.call("DELETE", "/api/scripts/a").status, 200);
  EXPECT_FALSE(fs::exists(scripts() / "linux" / "a.sh")) << "a's own file goes";
  EXPECT_TRUE(fs::exists(scripts() / "linux" / "common.sh")) << "b still uses it";
  EXPECT_EQ(srv.call("DELETE", "/api/scripts/b").status, 200);
  EXPECT_FALSE(fs::exists(scripts() / "linux" / "common.sh")) << "its last user is gone";
  EXPECT_FALSE(fs::exists(scripts() / "linux" / "b.sh"));
}

}  // namespace
}  // namespace tess
