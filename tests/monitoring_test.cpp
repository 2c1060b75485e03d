// The alert rules and the dashboard against a real Prometheus scraping the
// service: every recording rule and panel query must parse and find data,
// the alerts stay quiet while the service is healthy, and the outages they
// are written for show up in them.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/harness.h"

namespace th = testing_harness;
using namespace std::chrono_literals;

namespace {

const std::string kDeploy = std::string(ACTION_SOURCE_DIR) + "/deploy";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Rule {
  std::string name;
  std::string type;  // "recording" or "alerting"
  std::string query;
  std::string health;
  std::string last_error;
  std::string state;  // alerting rules: inactive, pending or firing
};

struct Panel {
  std::string title;
  std::string expr;
};

// The queries of the dashboard with its variables set as a viewer would
// set them: this job, every instance, one-minute rates.
std::vector<Panel> DashboardQueries() {
  rapidjson::Document doc;
  const std::string text = th::ReadFile(kDeploy + "/grafana/action-api.json");
  doc.Parse(text.data(), text.size());
  EXPECT_FALSE(doc.HasParseError());
  std::vector<Panel> out;
  if (!doc.IsObject() || !doc.HasMember("panels")) return out;
  for (const auto& p : doc["panels"].GetArray()) {
    if (!p.HasMember("targets")) continue;
    for (const auto& t : p["targets"].GetArray()) {
      std::string expr = t["expr"].GetString();
      expr = Replace(expr, "$job", "action-api");
      expr = Replace(expr, "$instance", ".*");
      expr = Replace(expr, "$__rate_interval", "1m");
      out.push_back({p["title"].GetString(), expr});
    }
  }
  return out;
}

class MonitoringTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!th::ServiceStack::Available()) GTEST_SKIP() << "no test database";
    metrics_port_ = th::FreePort();
    ASSERT_EQ(
        stack_.Start("monitoring", "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(metrics_port_) + "\n"),
        "");
    ASSERT_TRUE(th::WaitForPort(metrics_port_, 10s)) << stack_.service->Stderr();
    dir_ = stack_.dir;

    prom_port_ = th::FreePort();
    th::WriteFile(dir_ + "/prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "rule_files:\n  - " +
                      kDeploy + "/prometheus/recording.rules.yml\n  - " + kDeploy +
                      "/prometheus/alerts.rules.yml\n"
                      "scrape_configs:\n  - job_name: action-api\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:" +
                      std::to_string(metrics_port_) + "']\n");
    prometheus_ = std::make_unique<th::Process>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_ + "/tsdb",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(prom_port_), "--log.level=warn"},
        dir_);
    bool ready = false;
    for (int i = 0; i < 150 && !ready; ++i) {
      ready = th::Http("GET", PromUrl("/-/ready")).status == 200;
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready) << prometheus_->Stderr();
  }

  void TearDown() override {
    if (prometheus_) prometheus_->Signal(SIGTERM);
    if (stack_.service && stack_.service->Running()) stack_.service->Signal(SIGTERM);
    if (stack_.peer && stack_.peer->Running()) stack_.peer->Signal(SIGTERM);
    if (prometheus_) prometheus_->Wait(10s);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!stack_.db.empty())
      th::Sql(stack_.mysql_host, stack_.mysql_port, "", "DROP DATABASE IF EXISTS `" + stack_.db + "`;");
  }

  std::string PromUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(prom_port_) + path; }

  // An instant query's result vector; nullopt when Prometheus refused it
  // (with its error in `error`).
  std::optional<rapidjson::Document> Query(const std::string& expr, std::string* error) {
    char* escaped = curl_easy_escape(nullptr, expr.data(), static_cast<int>(expr.size()));
    const std::string body = std::string("query=") + escaped;
    curl_free(escaped);
    th::HttpResponse r =
        th::Http("POST", PromUrl("/api/v1/query"), body, {"Content-Type: application/x-www-form-urlencoded"});
    rapidjson::Document doc;
    doc.Parse(r.body.data(), r.body.size());
    if (doc.HasParseError() || !doc.IsObject() || std::string(doc["status"].GetString()) != "success") {
      *error = r.error + " " + std::to_string(r.status) + " " + r.body;
      return std::nullopt;
    }
    return doc;
  }

  // Number of series the expression returns; -1 when it does not parse.
  int Count(const std::string& expr, std::string* error) {
    auto doc = Query(expr, error);
    if (!doc) return -1;
    return static_cast<int>((*doc)["data"]["result"].GetArray().Size());
  }

  // The raw answer to a query, for failure messages.
  std::string Body(const std::string& expr) {
    char* escaped = curl_easy_escape(nullptr, expr.data(), static_cast<int>(expr.size()));
    const std::string body = std::string("query=") + escaped;
    curl_free(escaped);
    return th::Http("POST", PromUrl("/api/v1/query"), body, {"Content-Type: application/x-www-form-urlencoded"}).body;
  }

  double Scalar(const std::string& expr) {
    std::string error;
    auto doc = Query(expr, &error);
    if (!doc || (*doc)["data"]["result"].GetArray().Empty()) return 0;
    return std::stod((*doc)["data"]["result"][0]["value"][1].GetString());
  }

  bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return ok();
  }

  std::vector<Rule> Rules() {
    th::HttpResponse r = th::Http("GET", PromUrl("/api/v1/rules"));
    rapidjson::Document doc;
    doc.Parse(r.body.data(), r.body.size());
    std::vector<Rule> out;
    if (doc.HasParseError() || !doc.IsObject()) {
      ADD_FAILURE() << r.body;
      return out;
    }
    for (const auto& g : doc["data"]["groups"].GetArray()) {
      for (const auto& rule : g["rules"].GetArray()) {
        Rule x{rule["name"].GetString(),
               rule["type"].GetString(),
               rule["query"].GetString(),
               rule["health"].GetString(),
               rule.HasMember("lastError") ? rule["lastError"].GetString() : "",
               ""};
        if (rule.HasMember("state")) x.state = rule["state"].GetString();
        out.push_back(std::move(x));
      }
    }
    return out;
  }

  std::map<std::string, std::string> AlertStates() {
    std::map<std::string, std::string> out;
    for (const Rule& r : Rules()) {
      if (r.type == "alerting") out[r.name] = r.state;
    }
    return out;
  }

  // The alert's expression and the series it gives, for a failure message.
  std::string Explain(const std::string& alert) {
    for (const Rule& r : Rules()) {
      if (r.name != alert) continue;
      std::string error;
      auto doc = Query(r.query, &error);
      std::string out = r.query + "\n=> " + error;
      if (doc) {
        for (const auto& s : (*doc)["data"]["result"].GetArray()) out += std::string(s["value"][1].GetString()) + " ";
      }
      for (const std::string& part : {std::string("job_path_method:http_server_requests_envelope_failure:ratio_rate5m"),
                                      std::string("job_method:rpc_client_requests_errors:ratio_rate5m"),
                                      std::string("job:sql_client_requests_errors:ratio_rate5m"),
                                      std::string("job_method:rpc_client_requests:rate5m")}) {
        auto d = Query(part, &error);
        out += "\n" + part + ":";
        if (d) {
          for (const auto& s : (*d)["data"]["result"].GetArray()) out += std::string(" ") + s["value"][1].GetString();
        }
      }
      return out;
    }
    return "no rule " + alert;
  }

  th::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body) {
    return th::Http(method, "http://127.0.0.1:" + std::to_string(stack_.http_port) + path, body,
                    {"Content-Type: application/json"}, 3000);
  }

  // One request on each of the eight routes, and a duplicate record now and
  // then (a failure envelope with code 201) so that every series exists.
  // The rounds are spread over a few scrapes: a series met for the first time
  // holds no increase until its next scrape.
  void Traffic(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(50ms);
      const std::string id = "m" + std::to_string(next_id_++);
      const std::string record =
          R"({"id":")" + id +
          R"(","subjectId":"u1","subjectName":"alice","subjectDescription":"d",)"
          R"("subjectType":"user","subjectAction":"login","objectId":"o1","objectName":"console",)"
          R"("objectDescription":"","ip":"10.0.0.1","requestUrl":"/login",)"
          R"("executeDate":"2024-03-05 14:07:09","data":"{}"})";
      Call("POST", "/add-actions", record);
      if (i % 20 == 0) Call("POST", "/add-actions", record);
      Call("POST", "/update-actions", record);
      Call("GET", "/get-actions", R"({"subjectId":"u1"})");
      Call("GET", "/get-actions-by-ip", R"({"ip":"10.0.0.1"})");
      Call("POST", "/get-actions-by-conditions", R"({"conditions":"subjectId=u1"})");
      Call("GET", "/from/you", "");
      Call("GET", "/get-actions-by-subjectName", "");
      Call("GET", "/get-actions-by-subjectType", "");
    }
  }

  // Waits until Prometheus holds every request sent so far and has run the
  // rules over it.
  void WaitForScrape(const std::string& counter, double at_least) {
    ASSERT_TRUE(WaitFor([&] { return Scalar("sum(" + counter + ")") >= at_least; }, 20s))
        << counter << " stayed below " << at_least;
    std::this_thread::sleep_for(2500ms);
  }

  th::ServiceStack stack_;
  std::string dir_;
  int metrics_port_ = 0, prom_port_ = 0;
  int next_id_ = 0;
  std::unique_ptr<th::Process> prometheus_;
};

TEST_F(MonitoringTest, RulesAndPanelsAgainstTheLiveService) {
  // The service's series exist before the first request is counted.
  ASSERT_TRUE(WaitFor([&] { return Scalar(R"(count(up{job="action-api"} == 1))") == 1; }, 15s));
  // Healthy: every rule evaluates, every recording rule has data, and no
  // alert is even pending. The latency alerts depend on the machine's load
  // and are only required to evaluate.
  Traffic(60);
  // Eight routes a round and three duplicates.
  ASSERT_NO_FATAL_FAILURE(WaitForScrape("http_server_requests_code_total", 60 * 8 + 3));
  const std::set<std::string> load_dependent{"ActionApiSlowRequests", "ActionRpcSlow", "ActionSqlSlow"};
  std::string error;
  // Every route and the four calls they make were counted.
  EXPECT_EQ(Count("job_path_method:http_server_requests:rate5m > 0", &error), 8)
      << Body("job_path_method:http_server_requests:rate5m");
  EXPECT_EQ(Count("job_method:rpc_client_requests:rate5m > 0", &error), 4) << Body("rpc_client_requests_code_total");
  std::vector<Rule> rules = Rules();
  std::set<std::string> types;
  for (const Rule& r : rules) types.insert(r.type);
  EXPECT_EQ(types, (std::set<std::string>{"alerting", "recording"}));
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.health, "ok") << r.last_error;
    std::string error;
    const int series = Count(r.query, &error);
    EXPECT_GE(series, 0) << error;
    if (r.type == "recording") {
      EXPECT_GT(series, 0) << r.query;
    } else if (!load_dependent.count(r.name)) {
      EXPECT_EQ(r.state, "inactive");
      EXPECT_EQ(series, 0) << r.query;
    }
  }

  // The Action service and the table go away: calls fail with Unavailable,
  // statements with a missing table, the routes answer failure envelopes.
  stack_.peer->Signal(SIGTERM);
  ASSERT_TRUE(stack_.peer->Wait(10s).has_value());
  ASSERT_TRUE(th::Sql(stack_.mysql_host, stack_.mysql_port, stack_.db, "RENAME TABLE `action` TO `action_gone`;"));
  Traffic(60);
  ASSERT_NO_FATAL_FAILURE(WaitForScrape(R"(sql_client_requests_error_total{error="failure"})", 1));
  ASSERT_NO_FATAL_FAILURE(WaitForScrape(R"(rpc_client_requests_code_total{code!="0"})", 60));

  for (const Panel& p : DashboardQueries()) {
    SCOPED_TRACE(p.title);
    std::string error;
    EXPECT_GT(Count(p.expr, &error), 0) << p.expr << "\n" << error;
  }
  for (const Rule& r : Rules()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.health, "ok") << r.last_error;
    std::string error;
    if (r.type == "recording") {
      EXPECT_GT(Count(r.query, &error), 0) << r.query << "\n" << error;
    }
  }
  std::map<std::string, std::string> states = AlertStates();
  for (const char* alert : {"ActionRpcErrors", "ActionSqlErrors", "ActionApiEnvelopeFailures"}) {
    SCOPED_TRACE(alert);
    EXPECT_EQ(states[alert], "pending") << Explain(alert);
  }
  for (const char* alert : {"ActionApiDown", "ActionApiServerErrors", "ActionApiBreakerDropping", "ActionApiShedding",
                            "ActionApiConcurrencyLimit"}) {
    SCOPED_TRACE(alert);
    EXPECT_EQ(states[alert], "inactive");
  }

  // The process ends: its scrapes fail.
  stack_.service->Signal(SIGTERM);
  ASSERT_TRUE(stack_.service->Wait(10s).has_value());
  EXPECT_TRUE(WaitFor([&] { return AlertStates()["ActionApiDown"] == "pending"; }, 15s));
  EXPECT_EQ(AlertStates()["ActionApiAbsent"], "inactive");
}

}  // namespace
