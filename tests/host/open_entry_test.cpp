// open_entry: one entry taken out into the private folder and handed to the
// opener while it is there; passwords; errors; the private folder removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "core/commands/core.h"
#include "core/commands/open_entry.h"
#include "core/texts/error_texts.h"
#include "rpc_lines.h"
#include "test_support.h"

namespace sorvik {
namespace {

// Discards every event, so the core can be built with nothing listening to it.
class NoEvents : public EventSink {
public:
    void emit(const std::string&, const Json&) override {}
};

// Reads what it is asked to open, at the moment it is asked.
class RecordingLauncher : public DesktopLauncher {
public:
    // Reads the file during the call, so the recorded contents show that the entry was already
    // extracted when the opener received it. The lock keeps the two vectors in step if calls
    // arrive on more than one thread.
    Status open(const std::string& target) override {
        std::lock_guard lock(mutex);
        opened.push_back(target);
        contents.push_back(test::read_file(target));
        return {};
    }
    std::mutex mutex;
    std::vector<std::string> opened, contents;
};

class OpenEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // The first test expects the private folder to be created under this runtime folder, as
        // tmp_/sorvik-open-…; the final 1 replaces any inherited value.
        setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);

        test::write_file(tmp_ / "src/docs/读我.txt", "hello\n");
        test::write_file(tmp_ / "src/docs/other.txt", "other\n");
        test::write_file(tmp_ / "src/top.txt", "top\n");
        // Builds both archives from the same three files, one plain and one with the password
        // secret. Running zip from inside src keeps entry names relative, such as docs/other.txt
        // and top.txt.
        ASSERT_EQ(test::run({"sh", "-c",
                             "cd '" + tmp_ / "src" +
                                 "' && zip -qr ../plain.zip . && "
                                 "zip -qr -P secret ../locked.zip ."})
                      .exit_code,
                  0);
    }
    // Removes the private folder after each test, so extracted copies are not shared between
    // tests.
    void TearDown() override { remove_private_folder(); }

    // Calls the command through the dispatcher and blocks on the promise until the answer callback
    // runs. Success becomes {"ok": path}; failure becomes the Chinese error text plus the kind
    // name. The password key is added only when one is given, so nullptr exercises the no-password
    // path.
    Json open_entry(const std::string& archive, const std::string& entry,
                    const char* password = nullptr) {
        Json args{{"path", tmp_ / archive}, {"entry", entry}};
        if (password) args["password"] = password;
        std::promise<Json> answer;
        dispatcher_.call("open_entry", args, [&answer](Answer a) {
            answer.set_value(a ? Json{{"ok", *a}}
                               : Json{{"error", error_text(a.error(), Language::Chinese)},
                                      {"kind", error_kind_name(a.kind())}});
        });
        return answer.get_future().get();
    }

    test::TempDir tmp_;
    // Declared before core_, so it exists when core_ is built with it; the test keeps its own
    // pointer to read what core_ opened.
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
    Core core_{std::make_shared<NoEvents>(), std::nullopt, launcher_};
    Dispatcher dispatcher_ = make_dispatcher(core_);
};

TEST_F(OpenEntry, ExtractsJustThatEntryPrivatelyAndOpensIt) {
    Json answer = open_entry("plain.zip", "docs/读我.txt");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const std::string file = answer["ok"];
    const std::string root = private_folder();
    // The private folder must sit in the runtime folder that SetUp set.
    EXPECT_TRUE(root.starts_with(tmp_ / "sorvik-open-")) << root;
    EXPECT_TRUE(file.starts_with(root + "/")) << file;
    EXPECT_TRUE(file.ends_with("/docs/读我.txt")) << file;
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    // Only the owner may read, write or enter the private folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Exactly one open, and the entry's bytes were already in the file at that moment.
    EXPECT_EQ(launcher_->opened, std::vector<std::string>{file});
    EXPECT_EQ(launcher_->contents, std::vector<std::string>{"hello\n"});
    // Nothing else was taken out.
    EXPECT_FALSE(test::exists(file.substr(0, file.rfind('/')) + "/other.txt"));

    // The same entry again gets a folder of its own; the first copy stays.
    Json again = open_entry("plain.zip", "docs/读我.txt");
    ASSERT_TRUE(again.contains("ok"));
    // A second open of the same entry must produce a different path.
    EXPECT_NE(again["ok"], file);
    EXPECT_TRUE(test::exists(file));

    remove_private_folder();
    EXPECT_FALSE(test::exists(root));

    // The transport removes it when its input ends (a stand-in xdg-open).
    test::write_file(tmp_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    chmod((tmp_ / "bin/xdg-open").c_str(), 0755);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (tmp_ / "bin:" + old_path).c_str(), 1);
    Json request{{"id", 1},
                 {"cmd", "open_entry"},
                 {"args", {{"path", tmp_ / "plain.zip"}, {"entry", "top.txt"}}}};
    // Runs the transport in process. Its input ends after this one line, and the checks below
    // expect the private folder to be removed by then, along with the file it returned.
    Json line = rpc(request.dump() + "\n").at(0);
    // PATH is restored right after the call, so later code sees the original search path.
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(line["ok"].is_string()) << line.dump();
    EXPECT_EQ(private_folder(), "");
    EXPECT_FALSE(test::exists(line["ok"].get<std::string>()));
}

TEST_F(OpenEntry, PasswordsAndErrors) {
    struct Case {
        const char* archive;
        const char* entry;
        const char* password;
        // A null error means the case must succeed and answer with a path.
        const char* error;  // nullptr: opened
    } cases[] = {
        {"locked.zip", "top.txt", nullptr, "该压缩包已加密,需要正确密码"},
        {"locked.zip", "top.txt", "wrong", "该压缩包已加密,需要正确密码"},
        {"locked.zip", "top.txt", "secret", nullptr},
        {"plain.zip", "nothing.txt", nullptr, "压缩包中没有该条目: nothing.txt"},
    };
    for (const Case& c : cases) {
        Json answer = open_entry(c.archive, c.entry, c.password);
        if (c.error) {
            EXPECT_EQ(answer["error"], c.error) << c.entry << " " << answer.dump();
            // Both failing encrypted cases accept either kind, because they expect the same text
            // whether the password is missing or wrong.
            if (c.archive == std::string("locked.zip")) {
                EXPECT_TRUE(answer["kind"] == "needs-password" ||
                            answer["kind"] == "wrong-password")
                    << answer.dump();
            }
        } else
            EXPECT_TRUE(answer["ok"].is_string()) << c.entry << " " << answer.dump();
    }
    // A request without entry goes through the full transport and must be refused at argument
    // checking, naming the field.
    Json missing = rpc(R"({"id":1,"cmd":"open_entry","args":{"path":"/x.zip"}})"
                       "\n")
                       .at(0);
    EXPECT_TRUE(missing["error"].get<std::string>().starts_with("invalid args `entry`"));
}

}  // namespace
}  // namespace sorvik
