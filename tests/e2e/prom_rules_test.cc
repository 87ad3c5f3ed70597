// The alert rules of kvd-check(1), taken from the page as a reader copies them: promtool
// loads them, and its rule tests show each one firing when it should and staying quiet
// when it should not, over series shaped like the metrics kvd-check writes.
#include <gtest/gtest.h>

#include <string>

#include "kvd/testing/files.h"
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
// every minute; a queue whose lag grows by 10 records a minute, beside one whose lag stands.
constexpr std::string_view ruleTests = R"(rule_files:
  - rules.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'kvd_queue_damaged_files{directory="/q",source="s",dest="d",method="m"}'
        values: '0 0 1 1 1'
      - series: 'kvd_position_lag_records{file="/q/s.d.m.1.log",seq="1",position="/q/s.d.m.1.pos"}'
        values: '5x40'
      - series: 'kvd_position_modified_timestamp_seconds{file="/q/s.d.m.1.log",seq="1",position="/q/s.d.m.1.pos"}'
        values: '0x40'
      - series: 'kvd_position_lag_records{file="/q/s.d.m.2.log",seq="2",position="/q/s.d.m.2.pos"}'
        values: '5x40'
      - series: 'kvd_position_modified_timestamp_seconds{file="/q/s.d.m.2.log",seq="2",position="/q/s.d.m.2.pos"}'
        values: '0+60x40'
      - series: 'kvd_queue_lag_records{directory="/q",source="s",dest="d",method="m"}'
        values: '0+10x40'
      - series: 'kvd_queue_lag_records{directory="/r",source="s",dest="d",method="m"}'
        values: '50x40'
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
          - exp_labels: {severity: page, file: /q/s.d.m.1.log, seq: "1", position: /q/s.d.m.1.pos}
            exp_annotations:
              summary: "/q/s.d.m.1.pos has not moved for 10 minutes with 5 records to go"
      - eval_time: 20m
        alertname: KvdLagGrowing
        exp_alerts: []
      - eval_time: 35m
        alertname: KvdLagGrowing
        exp_alerts:
          - exp_labels: {severity: ticket, directory: /q, source: s, dest: d, method: m}
            exp_annotations:
              summary: "the consumers of s.d.m fall further behind: 350 records"
)";

TEST(PromRulesTest, TheManualPagesRulesLoadAndFire) {
  const std::string rules = rulesOfTheManualPage();
  ASSERT_NE(rules, "") << "no rule group in docs/kvd-check.1";
  // An escape left in would reach Prometheus as it stands.
  EXPECT_EQ(rules.find('\\'), std::string::npos) << rules;
  TempDir dir;
  dir.Write("rules.yml", rules);
  dir.Write("tests.yml", ruleTests);
  const ChildOutcome checked = promtool({"check", "rules", "rules.yml"}, dir.Path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("SUCCESS: 3 rules found"), std::string::npos) << checked.out;
  const ChildOutcome tested = promtool({"test", "rules", "tests.yml"}, dir.Path());
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

}  // namespace
}  // namespace kvd
