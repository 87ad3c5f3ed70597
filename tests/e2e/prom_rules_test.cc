// The alert rules of kvd-check(1), taken from the page as a reader copies them: promtool
// loads them, and its rule tests show each one firing when it should and staying quiet
// when it should not, over series shaped like the metrics kvd-check writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ChildOutcome;
using kvd::testing::TempDir;

// The rule group in the manual page's example, with the page's escapes undone. The tests
// run in the source directory.
std::string rulesOfTheManualPage() {
  const std::string page = kvd::testing::ReadFileBytes("docs/kvd-check.1");
  const size_t start = page.find(".EX\ngroups:\n");
  if (start == std::string::npos) return "";
  const size_t end = page.find(".EE\n", start);
  std::string rules = page.substr(start + 4, end - start - 4);
  std::string plain;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules.compare(i, 2, "\\-") == 0) ++i;
    plain.push_back(rules[i]);
  }
  return plain;
}

ChildOutcome promtool(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> all = {"-c", "cd \"$1\" && shift && exec promtool \"$@\"", "sh", dir};
  all.insert(all.end(), args.begin(), args.end());
  // Never under the tests' checker: promtool is not what is tested.
  return kvd::testing::RunBinary("/bin/sh", all, {"KVD_DUMP_PREFIX="}, dir);
}

// Evaluated every minute from time 0: a queue that becomes damaged at 2m; a consumer whose
// position file has not changed since time 0 with records to go, beside one that moves
// every minute; a queue whose lag grows by 10 records a minute, beside one whose lag stands;
// a metrics file rewritten every minute until 5m, beside one rewritten all along.
constexpr std::string_view ruleTests = R"(  - interval: 1m
    input_series:
      - series: 'kvd_queue_damaged_files{directory="/q",source="s",dest="d",method="m"}'
        values: '0 0 1 1 1'
      - series: 'kvd_queue_lag_records{directory="/s",source="s",dest="d",method="m"}'
        values: '5x40'
      - series: 'kvd_queue_position_modified_timestamp_seconds{directory="/s",source="s",dest="d",method="m"}'
        values: '0x40'
      - series: 'kvd_queue_lag_records{directory="/t",source="s",dest="d",method="m"}'
        values: '5x40'
      - series: 'kvd_queue_position_modified_timestamp_seconds{directory="/t",source="s",dest="d",method="m"}'
        values: '0+60x40'
      - series: 'kvd_queue_lag_records{directory="/q",source="s",dest="d",method="m"}'
        values: '0+10x40'
      - series: 'kvd_queue_lag_records{directory="/r",source="s",dest="d",method="m"}'
        values: '50x40'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/prometheus/node-exporter/kvd.prom"}'
        values: '0+60x5 300x20'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/prometheus/node-exporter/other.prom"}'
        values: '0x20'
      - series: 'node_textfile_mtime_seconds{file="kvd.prom"}'
        values: '0+60x20'
    alert_rule_test:
      - eval_time: 1m
        alertname: KvdQueueDamaged
        exp_alerts: []
      - eval_time: 3m
        alertname: KvdQueueDamaged
        exp_alerts:
          - exp_labels: {severity: page, directory: /q, source: s, dest: d, method: m}
            exp_annotations:
              summary: "s.d.m in /q has 1 damaged files"
      - eval_time: 9m
        alertname: KvdConsumerStalled
        exp_alerts: []
      - eval_time: 11m
        alertname: KvdConsumerStalled
        exp_alerts:
          - exp_labels: {severity: page, directory: /s, source: s, dest: d, method: m}
            exp_annotations:
              summary: "the consumer of s.d.m in /s has not moved for 10 minutes with 5 records to go"
      - eval_time: 20m
        alertname: KvdLagGrowing
        exp_alerts: []
      - eval_time: 35m
        alertname: KvdLagGrowing
        exp_alerts:
          - exp_labels: {severity: ticket, directory: /q, source: s, dest: d, method: m}
            exp_annotations:
              summary: "the consumers of s.d.m fall further behind: 350 records"
      - eval_time: 9m
        alertname: KvdMetricsStale
        exp_alerts: []
      - eval_time: 11m
        alertname: KvdMetricsStale
        exp_alerts:
          - exp_labels: {severity: page, file: /var/lib/prometheus/node-exporter/kvd.prom}
            exp_annotations:
              summary: "/var/lib/prometheus/node-exporter/kvd.prom has not been rewritten for 5 minutes: the queues go unwatched"
)";

// The series of a real check as promtool's input: each sample held for 20 minutes, the
// instants moved so that the check ran at time 0.
std::string inputSeries(const std::string& metrics) {
  double ranAt = 0;
  std::vector<std::pair<std::string, std::string>> samples;
  for (size_t at = 0; at < metrics.size(); at = metrics.find('\n', at) + 1) {
    const std::string line = metrics.substr(at, metrics.find('\n', at) - at);
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    samples.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    if (samples.back().first == "kvd_check_run_timestamp_seconds") ranAt = std::stod(samples.back().second);
  }
  std::string series;
  for (auto& [name, value] : samples) {
    if (name.find("_timestamp_seconds") != std::string::npos) value = std::to_string(std::stod(value) - ranAt);
    series += "      - series: '" + name + "'\n        values: '" + value + "+0x20'\n";
  }
  return series;
}

// Runs kvd-check on real queues: o.b.p, whose consumer stopped two hours ago at the end of
// file 3 while the writer went on to file 4; f.b.p, whose consumer wrote its position just
// now, records still to go; and n.b.p, whose position lies inside a record.
std::string boundaryTests(const TempDir& dir) {
  const std::vector<std::string> payloads = {"one", "two", "three"};
  const std::string q = dir.Path() + "/q";
  if (::mkdir(q.c_str(), 0755) != 0) return "";
  const std::string file = kvd::testing::QueueFile(payloads);
  dir.Write("q/o.b.p.3.log", file);
  const std::string stalled =
      dir.Write("q/o.b.p.3.pos", kvd::testing::PositionFile(kvd::testing::RecordOffset(payloads, 3), 3));
  dir.Write("q/o.b.p.4.log", file);
  dir.Write("q/f.b.p.1.log", file);
  dir.Write("q/f.b.p.1.pos", kvd::testing::PositionFile(kvd::testing::RecordOffset(payloads, 1), 1));
  dir.Write("q/n.b.p.1.log", file);
  dir.Write("q/n.b.p.1.pos", kvd::testing::PositionFile(kvd::testing::RecordOffset(payloads, 1) + 1, 1));
  const struct timespec twoHoursAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  if (::utimensat(AT_FDCWD, stalled.c_str(), twoHoursAgo, 0) != 0) return "";
  const ChildOutcome checked =
      kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), {"-q", "-prom", "-", q}, {}, dir.Path());
  if (checked.status != 3) return "";
  const std::string queue = "directory: " + q + ", source: o, dest: b, method: p";
  return R"(  - interval: 1m
    input_series:
)" + inputSeries(checked.out) +
         R"(    alert_rule_test:
      - eval_time: 5m
        alertname: KvdConsumerStalled
        exp_alerts:
          - exp_labels: {severity: page, )" +
         queue + R"(}
            exp_annotations:
              summary: "the consumer of o.b.p in )" +
         q + R"( has not moved for 10 minutes with 3 records to go"
      - eval_time: 5m
        alertname: KvdPositionDisagrees
        exp_alerts:
          - exp_labels: {severity: page, file: )" +
         q + "/n.b.p.1.log, seq: \"1\", position: " + q + R"(/n.b.p.1.pos, kind: not_on_boundary}
            exp_annotations:
              summary: ")" +
         q + R"(/n.b.p.1.pos is not_on_boundary: where its consumer stands is unknown"
      - eval_time: 5m
        alertname: KvdQueueDamaged
        exp_alerts: []
)";
}

TEST(PromRulesTest, TheManualPagesRulesLoadAndFire) {
  const std::string rules = rulesOfTheManualPage();
  ASSERT_NE(rules, "") << "no rule group in docs/kvd-check.1";
  // An escape left in would reach Prometheus as it stands.
  EXPECT_EQ(rules.find('\\'), std::string::npos) << rules;
  TempDir dir;
  dir.Write("rules.yml", rules);
  const std::string boundary = boundaryTests(dir);
  ASSERT_NE(boundary, "") << "the check of the real queues did not run as planned";
  dir.Write("tests.yml", StrCat("rule_files:\n  - rules.yml\nevaluation_interval: 1m\ntests:\n", ruleTests, boundary));
  const ChildOutcome checked = promtool({"check", "rules", "rules.yml"}, dir.Path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("SUCCESS: 5 rules found"), std::string::npos) << checked.out;
  const ChildOutcome tested = promtool({"test", "rules", "tests.yml"}, dir.Path());
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

}  // namespace
}  // namespace kvd
