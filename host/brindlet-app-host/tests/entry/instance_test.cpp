/*
 * Tests what lets one host run per user and lets others find it: the lock file, the random ids and
 * secrets, the launch file, and the lookup of the install folder from the program's path. The
 * fixture gives each test its own scratch folder, so locks and files of one test cannot affect
 * another. sample() supplies the launch file that is rendered, written and read back.
 */
#include "brindlet_app_host/instance.hpp"

#include "entry/scratch.hpp"

#include <regex>
#include <sys/file.h>
#include <sys/stat.h>

namespace instance = brindlet_app_host::instance;
using namespace entry_test;

namespace {

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_scratch("brindlet-instance"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The second attempt comes from the same process and is still refused, which a lock owned by the
// process would not do. It also follows a lock_is_held call, so the probe must leave the holder's
// lock in place.
TEST_F(InstanceTest, LockIsExclusiveAndBelongsToTheOpenFile) {
  fs::path path = dir / "host.lock";
  put(path, "");  // a stale file left by a process that ended does not block
  auto first = instance::take_lock(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(instance::lock_is_held(path));
  auto second = instance::take_lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, instance::LockError::Kind::held);
  EXPECT_EQ(second.error().text(), "another brindlet host of this user is running");
  first->release();
  EXPECT_FALSE(instance::lock_is_held(path));
  EXPECT_TRUE(instance::take_lock(path));

  // A folder that does not exist is reported as io with the system's message, which keeps it apart
  // from a lock that someone else holds.
  auto io = instance::take_lock(dir / "missing" / "host.lock");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, instance::LockError::Kind::io);
  EXPECT_EQ(io.error().text(), "the instance lock: No such file or directory");
  // Still empty after several locks: taking one writes nothing into the file.
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(InstanceTest, LockIsNeverTakenThroughALink) {
  // Links planted in the lock's place, to a missing file and to an existing
  // one: the lock is an io error, the probe says not held, and the file the
  // link names is neither created nor locked.
  fs::create_directories(dir / "elsewhere");
  const fs::path missing = dir / "elsewhere" / "missing";
  const fs::path existing = dir / "elsewhere" / "existing";
  put(existing, "");
  for (const fs::path& target : {missing, existing}) {
    SCOPED_TRACE(target.filename().string());
    fs::path path = dir / "host.lock";
    // Removes the link itself and leaves its target alone; in the first round there is nothing to
    // remove, which is no error.
    fs::remove(path);
    fs::create_symlink(target, path);
    auto r = instance::take_lock(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, instance::LockError::Kind::io);
    // This is the system's text for ELOOP, which open gives when O_NOFOLLOW meets a link as the
    // last part of the path.
    EXPECT_EQ(r.error().text(), "the instance lock: Too many levels of symbolic links");
    EXPECT_FALSE(instance::lock_is_held(path));
    EXPECT_FALSE(instance::take_lock_after_panic(path, std::chrono::milliseconds(100)));
  }
  // Opening a dangling link with plain O_CREAT would have created its target.
  EXPECT_FALSE(fs::exists(missing));
  // Nobody locked the existing file through the link.
  auto direct = instance::take_lock(existing);
  EXPECT_TRUE(direct);
}

// Covers both ends of the wait. While the lock stays held, the call must use up its full 300 ms
// before it fails. When another thread releases it after about 200 ms, the call must return well
// before its 5 s limit, which shows that it tries again during the wait instead of once at the
// end.
TEST_F(InstanceTest, AfterPanicWaitsForTheLock) {
  fs::path path = dir / "host.lock";
  auto held = instance::take_lock(path);
  ASSERT_TRUE(held);
  // Held for the whole wait: Held after it.
  auto start = std::chrono::steady_clock::now();
  auto r = instance::take_lock_after_panic(path, std::chrono::milliseconds(300));
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Released during the wait: taken soon after.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held->release();
  });
  start = std::chrono::steady_clock::now();
  r = instance::take_lock_after_panic(path, std::chrono::seconds(5));
  releaser.join();
  EXPECT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The argument counts random bytes, not characters. In hex each byte takes two digits, so 16 gives
// 32 and 300 gives 600. A secret is base64url without padding: 32 bytes are 256 bits, at 6 bits a
// character 42.7, rounded up to 43.
TEST(InstanceIds, HexOfTheAskedLengthAndSecrets) {
  std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = instance::new_instance_id(16);
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(instance::new_instance_id(300).size(), 600u);
  std::regex b64("[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(instance::new_secret(32), b64));
}

// The fields have the lengths of real values: 32 hex digits for the instance, 64 for each SHA-256
// and 43 characters for the secret.
instance::LaunchFile sample() {
  instance::LaunchFile f;
  f.instance = "0123456789abcdef0123456789abcdef";
  f.pid = 4711;
  f.url = "https://127.0.0.1:48301/msp";
  f.native = "127.0.0.1:48302";
  f.native_cert_sha256 = std::string(64, 'a');
  f.cert_sha256 = std::string(64, 'b');
  f.started_at = 1700000000000;
  f.secret = std::string(43, 's');
  return f;
}

// The comparison is byte for byte: two blanks of indent, this key order and no newline after the
// closing brace. A change to the writer's layout fails here even if the reader still accepts it.
TEST_F(InstanceTest, LaunchFileLayoutAndRoundTrip) {
  auto f = sample();
  EXPECT_EQ(instance::render_launch_file(f),
            "{\n"
            "  \"v\": 1,\n"
            "  \"instance\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"pid\": 4711,\n"
            "  \"url\": \"https://127.0.0.1:48301/msp\",\n"
            "  \"native\": \"127.0.0.1:48302\",\n"
            "  \"native_cert_sha256\": \"" + std::string(64, 'a') + "\",\n"
            "  \"cert_sha256\": \"" + std::string(64, 'b') + "\",\n"
            "  \"started_at\": 1700000000000,\n"
            "  \"secret\": \"" + std::string(43, 's') + "\"\n"
            "}");
  ASSERT_TRUE(instance::write_launch_file(f, dir));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "shell.launch").c_str(), &st), 0);
  // Readable and writable by the owner alone, since the file carries the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(instance::read_launch_file(dir), f);
  // An absent folder gives an empty result, the same type a caller gets for a good file, so it
  // needs no separate error path.
  EXPECT_EQ(instance::read_launch_file(dir / "none"), std::nullopt);
}

TEST(LaunchFileParse, Table) {
  // The members without their braces, so that a case can put text before, after or inside the
  // object.
  const std::string full =
      R"("v":1,"instance":"i","pid":7,"url":"u","native":"n","native_cert_sha256":"a","cert_sha256":"b","started_at":-5,"secret":"s")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Accepted are an object, with unknown keys if need be, and an array holding the values in the
  // same order as the keys. started_at may be negative, but pid may not: 4294967296 is 2^32, one
  // more than an unsigned 32-bit number holds, and 7.0 is refused although its value is whole. A
  // key given twice, a byte order mark or text after the end spoils the whole file.
  const Case cases[] = {
      {"object", "{" + full + "}", true},
      {"extra key", "{\"extra\":[1,2]," + full + "}", true},
      {"trailing blanks", "{" + full + "} \n\t", true},
      {"array", R"([1,"i",7,"u","n","a","b",-5,"s"])", true},
      {"no started_at",
       R"({"v":1,"instance":"i","pid":7,"url":"u","native":"n","native_cert_sha256":"a","cert_sha256":"b","secret":"s"})",
       false},
      {"negative pid", "{" + std::regex_replace(full, std::regex("\"pid\":7"), "\"pid\":-7") + "}", false},
      {"pid too large", "{" + std::regex_replace(full, std::regex("\"pid\":7"), "\"pid\":4294967296") + "}", false},
      {"pid float", "{" + std::regex_replace(full, std::regex("\"pid\":7"), "\"pid\":7.0") + "}", false},
      {"text as number", "{" + std::regex_replace(full, std::regex("\"url\":\"u\""), "\"url\":3") + "}", false},
      {"duplicate key", "{\"v\":1," + full + "}", false},
      {"trailing garbage", "{" + full + "}x", false},
      {"byte order mark", "\xEF\xBB\xBF{" + full + "}", false},
      {"byte order mark before array", "\xEF\xBB\xBF" R"([1,"i",7,"u","n","a","b",-5,"s"])", false},
      {"short array", R"([1,"i",7,"u","n","a","b",-5])", false},
      {"not json", "shell", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance::parse_launch_file(c.text).has_value(), c.ok) << c.name;
  }
}

// The answer is the folder above bin, as with opt/brindlet for opt/brindlet/bin/brindlet. The same
// folder is not reported for a program in its share, and a bare name has no folder to look at. The
// program files themselves are not created here, so the result must not depend on their presence.
TEST(AppBundle, OnlyInBinOfAnInstallFolder) {
  const fs::path scratch = make_scratch("install-folder");
  const fs::path folder = scratch / "opt" / "brindlet";
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "share");
  put(folder / "share" / "install.json", R"({"identifier": "app.brindlet", "version": "0.3.8"})");
  struct Case {
    fs::path program;
    std::optional<fs::path> bundle;
  };
  const Case cases[] = {
      {folder / "bin" / "brindlet", folder},
      {scratch / "build" / "host" / "brindlet", std::nullopt},
      {folder / "share" / "brindlet", std::nullopt},
      {"/Applications/Brindlet.app/Contents/MacOS/brindlet", std::nullopt},
      {"brindlet", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(instance::app_bundle_of(c.program), c.bundle) << c.program;
  // With an error code remove_all does not throw on a file system error, so a failed cleanup
  // cannot fail the test.
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
