// kvd-check -prom as a host runs it: the metrics written into the textfile directory of a
// real node exporter, which serves them over HTTP; what a scrape finds must agree with
// kvd-check's -json of the same run, hostile names included.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ChildOutcome;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::RecordOffset;
using kvd::testing::TempDir;

// A port nobody listens on just now. Another process may take it before the exporter
// does, which the start notices and tries again.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The body of GET `path` on 127.0.0.1:`port`, or nothing when no 200 answer came.
std::optional<std::string> httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.0 200", 0) != 0 && response.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

// A node exporter with only the textfile collector, on a port of its own; stopped when the
// object goes, on every way out of the test.
class Exporter {
 public:
  Exporter(const std::string& textfileDir, const std::string& logPath) {
    for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) start(textfileDir, logPath);
  }
  ~Exporter() { stop(); }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  bool Running() const { return pid_ != 0; }
  int Port() const { return port_; }

 private:
  void start(const std::string& textfileDir, const std::string& logPath) {
    port_ = freePort();
    std::vector<std::string> args = {"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + textfileDir,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    pid_ = pid;
    // Ready once it answers; gone when the port was taken after all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (httpGet(port_, "/")) return;
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
  }

  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int raw = 0;
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int port_ = 0;
};

// One sample of a scrape: its name, its labels with their escapes undone, its value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

std::vector<Sample> parseScrape(const std::string& text) {
  std::vector<Sample> samples;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '#') {
      at = text.find('\n', at) + 1;
      continue;
    }
    Sample s;
    const size_t nameEnd = text.find_first_of("{ ", at);
    s.name = text.substr(at, nameEnd - at);
    at = nameEnd;
    if (text[at] == '{') {
      ++at;
      while (text[at] != '}') {
        const size_t eq = text.find('=', at);
        const std::string label = text.substr(at, eq - at);
        std::string value;
        for (at = eq + 2; text[at] != '"'; ++at) {
          if (text[at] == '\\') {
            ++at;
            value.push_back(text[at] == 'n' ? '\n' : text[at]);
          } else {
            value.push_back(text[at]);
          }
        }
        s.labels[label] = value;
        at += text[at + 1] == ',' ? 2u : 1u;
      }
      ++at;
    }
    const size_t end = text.find('\n', at);
    s.value = text.substr(at + 1, end - at - 1);
    at = end + 1;
    samples.push_back(s);
  }
  return samples;
}

std::optional<std::string> find(const std::vector<Sample>& samples, const std::string& name,
                                const std::map<std::string, std::string>& labels) {
  for (const Sample& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

// A number member of a compact JSON object, as text ("null" when it does not apply).
std::string member(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":(-?[0-9]+|null)"))) return "missing";
  return m[1];
}

TEST(PromExporterTest, AScrapeAgreesWithTheJSONReport) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/q").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.Path() + "/textfile").c_str(), 0755), 0);
  const std::vector<std::string> payloads = {"one", "two", "three"};
  const std::string clean = QueueFile(payloads);
  std::string damaged = clean + Record("lost") + Record("after");
  damaged[clean.size()] = 'X';
  // The fourth holds what label values must escape and a byte that is no UTF-8.
  const std::string names[] = {"s.d.m.1.log", "s.d.m.2.log", "s.d.m.3.log", "h\"x\n\xff.d.m.4.log"};
  dir.Write("q/" + names[0], clean);
  dir.Write("q/s.d.m.1.pos", PositionFile(RecordOffset(payloads, 1), 1));
  dir.Write("q/" + names[1], damaged);
  dir.Write("q/s.d.m.2.pos", PositionFile(RecordOffset(payloads, 0), 0));
  dir.Write("q/" + names[2], clean + Record("cut").substr(0, 7));
  dir.Write("q/" + names[3], clean);
  const std::string q = dir.Path() + "/q";
  // The label values a scrape must give back: paths that are UTF-8 as they are, the other
  // %q quoted.
  const std::string fileLabels[] = {q + "/" + names[0], q + "/" + names[1], q + "/" + names[2],
                                    "\"" + q + "/h\\\"x\\n\\xff.d.m.4.log\""};

  const ChildOutcome checked = kvd::testing::RunBinary(
      kvd::testing::KvdCheckBinary(), {"-json", "-prom", dir.Path() + "/textfile/kvd.prom", q}, {}, dir.Path());
  ASSERT_EQ(checked.status, 4) << checked.err;

  const Exporter exporter(dir.Path() + "/textfile", dir.Path() + "/exporter.log");
  ASSERT_TRUE(exporter.Running()) << kvd::testing::ReadFileBytes(dir.Path() + "/exporter.log");
  const std::optional<std::string> scraped = httpGet(exporter.Port(), "/metrics");
  ASSERT_TRUE(scraped);
  const std::vector<Sample> samples = parseScrape(*scraped);
  // The collector read the file and found nothing wrong with it.
  EXPECT_EQ(find(samples, "node_textfile_scrape_error", {}), "0") << *scraped;

  for (size_t i = 0; i < 4; ++i) {
    const std::string seq = std::to_string(i + 1);
    const size_t lineAt = checked.out.find(".d.m." + seq + ".log\"");
    ASSERT_NE(lineAt, std::string::npos) << seq << "\n" << checked.out;
    const size_t lineStart = checked.out.rfind('\n', lineAt) == std::string::npos ? 0 : checked.out.rfind('\n', lineAt);
    const std::string json = checked.out.substr(lineStart, checked.out.find('\n', lineAt) - lineStart);
    const std::map<std::string, std::string> file = {{"file", fileLabels[i]}, {"seq", seq}};
    EXPECT_EQ(find(samples, "kvd_file_size_bytes", file), member(json, "size")) << seq;
    EXPECT_EQ(find(samples, "kvd_file_records", file), member(json, "records")) << seq;
    EXPECT_EQ(find(samples, "kvd_file_recovered_records", file), member(json, "recovered_records")) << seq;
    EXPECT_EQ(find(samples, "kvd_file_status", file), member(json, "status")) << seq;
    if (i < 2) {
      std::map<std::string, std::string> position = file;
      position["position"] = q + "/s.d.m." + seq + ".pos";
      EXPECT_EQ(find(samples, "kvd_position_lag_records", position), member(json, "lag_records")) << seq;
      EXPECT_EQ(find(samples, "kvd_position_lag_bytes", position), member(json, "lag_bytes")) << seq;
    }
  }
  const std::map<std::string, std::string> queue = {{"directory", q}, {"source", "s"}, {"dest", "d"}, {"method", "m"}};
  EXPECT_EQ(find(samples, "kvd_queue_files", queue), "3");
  EXPECT_EQ(find(samples, "kvd_queue_damaged_files", queue), "1");
  const size_t queueAt = checked.out.find(R"({"queue":"s.d.m",)");
  ASSERT_NE(queueAt, std::string::npos) << checked.out;
  const std::string summary = checked.out.substr(queueAt, checked.out.find('\n', queueAt) - queueAt);
  EXPECT_EQ(find(samples, "kvd_queue_lag_records", queue), member(summary, "backlog_records"));
  EXPECT_EQ(find(samples, "kvd_queue_lag_bytes", queue), member(summary, "backlog_bytes"));
}

}  // namespace
}  // namespace kvd
