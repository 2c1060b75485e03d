// The database ceiling for GET /get-actions: the same filtered statement the
// store runs, prepared once per connection and executed with every filter
// empty, rows fetched into bound buffers. What it reaches is the most the
// service could answer from this MariaDB, whatever the HTTP side costs.
//
//   dbceiling --port P [--host H] [--user U] [--db D] [--seconds S] [--threads 1,2]
//
// Prints one line per thread count: "threads=N statements_per_s=X rows=R".
#include <mysql.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"

namespace {

// Each filter is a pair of placeholders: when the first is bound to '' the if yields true and the
// column is never compared, so with all 24 bound empty every row of `action` passes, the
// execute_date bound included.
constexpr const char* kStatement =
    "select `id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,`subject_action`,"
    "`object_id`,`object_name`,`object_description`,`request_url`,`execute_date` from `action` "
    "where if (? = '', true , `id` = ?) and if (? = '', true , `subject_id` = ?) and "
    "if (? = '', true , `subject_name` = ?) and if (? = '', true , `subject_description` = ?) and "
    "if (? = '', true , `subject_type` = ?) and if (? = '', true , `subject_action` = ?) and "
    "if (? = '', true , `object_id` = ?) and if (? = '', true , `object_name` = ?) and "
    "if (? = '', true , `object_description` = ?) and if (? = '', true , `ip` = ?)and "
    "if (? = '', true , `request_url` = ?) and if (? = '', true , `execute_date` <= ?) ";
// Two placeholders for each of the twelve filters; this count and kColumns, the twelve selected
// columns, must match the statement or binding fails.
constexpr int kParams = 24;
constexpr int kColumns = 12;
constexpr unsigned long kColumnBytes = 2048;

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string db = "action";
  bench::Load load{3, {1, 2}};
};

// Written only by its own thread and read by main after join; rows_per_statement stays -1 until
// one statement has completed, and error holds the failure that stopped the thread.
struct Worker {
  long statements = 0;
  long rows_per_statement = -1;
  std::string error;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: dbceiling --port P [--host H] [--user U] [--db D] [--seconds S] [--threads 1,2]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  // Flags not handled here go to Load::Set; one it rejects, or a flag without a value, ends in
  // Usage with exit status 2.
  bench::ForEachFlag(argc, argv, Usage, [&o](const std::string& flag, const std::string& value) {
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      o.port = static_cast<unsigned>(std::stoul(value));
    } else if (flag == "--user") {
      o.user = value;
    } else if (flag == "--db") {
      o.db = value;
    } else {
      return o.load.Set(flag, value);
    }
    return true;
  });
  return o;
}

// Runs the statement on its own connection until stop is set.
void Loop(const Options& o, const std::atomic<bool>& start, const std::atomic<bool>& stop, Worker& w) {
  // A connect failure is recorded in the worker and the thread returns without counting, so main
  // still joins it and reports the error.
  MYSQL* conn = mysql_init(nullptr);
  if (!mysql_real_connect(conn, o.host.c_str(), o.user.c_str(), nullptr, o.db.c_str(), o.port, nullptr, 0)) {
    w.error = mysql_error(conn);
    mysql_close(conn);
    return;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(conn);
  if (mysql_stmt_prepare(stmt, kStatement, std::strlen(kStatement)) != 0) {
    w.error = mysql_stmt_error(stmt);
    mysql_stmt_close(stmt);
    mysql_close(conn);
    return;
  }
  // Shared read-only by all threads; with buffer_length 0 every parameter is sent as the empty
  // string.
  static char empty[1] = {0};
  std::array<MYSQL_BIND, kParams> params{};
  for (auto& p : params) {
    p.buffer_type = MYSQL_TYPE_STRING;
    p.buffer = empty;
    p.buffer_length = 0;
  }
  // Parameters are bound once, since their values never change between executions.
  mysql_stmt_bind_param(stmt, params.data());
  std::vector<std::array<char, kColumnBytes>> cells(kColumns);
  std::array<unsigned long, kColumns> lengths{};
  std::array<my_bool, kColumns> nulls{};
  std::array<MYSQL_BIND, kColumns> out{};
  for (int c = 0; c < kColumns; ++c) {
    out[c].buffer_type = MYSQL_TYPE_STRING;
    out[c].buffer = cells[c].data();
    out[c].buffer_length = kColumnBytes;
    out[c].length = &lengths[c];
    out[c].is_null = &nulls[c];
  }
  // Waits for main's release store; a thread still connecting at that moment simply starts late.
  while (!start.load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
  while (!stop.load(std::memory_order_relaxed)) {
    // Result buffers are bound after each execute, to the same 12 arrays of 2048 bytes.
    if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_bind_result(stmt, out.data()) != 0) {
      w.error = mysql_stmt_error(stmt);
      break;
    }
    long rows = 0;
    while (mysql_stmt_fetch(stmt) == 0) {
      ++rows;
    }
    // The result is freed before the next execute on the same statement.
    mysql_stmt_free_result(stmt);
    w.rows_per_statement = rows;
    ++w.statements;
  }
  mysql_stmt_close(stmt);
  mysql_close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  mysql_library_init(0, nullptr, nullptr);
  int status = 0;
  for (int n : o.load.threads) {
    std::atomic<bool> start{false};
    std::atomic<bool> stop{false};
    std::vector<Worker> workers(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back(Loop, std::cref(o), std::cref(start), std::cref(stop), std::ref(workers[i]));
    }
    // Connections and prepares happen before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    start.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.load.seconds));
    stop.store(true);
    for (auto& t : threads) {
      t.join();
    }
    // Elapsed runs from just before the start signal to after the joins, so it includes each
    // thread's last statement.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long total = 0;
    long rows = -1;
    // Errors are reported but the line is still printed; rows is the last worker's count, or -1
    // when it completed no statement.
    for (const auto& w : workers) {
      if (!w.error.empty()) {
        std::fprintf(stderr, "dbceiling: %s\n", w.error.c_str());
        status = 1;
      }
      total += w.statements;
      rows = w.rows_per_statement;
    }
    // For example, 2 threads finishing 1500 statements each over 3.01 s print
    // statements_per_s=997.
    std::printf("threads=%d statements_per_s=%.0f rows=%ld\n", n, total / elapsed, rows);
    std::fflush(stdout);
  }
  mysql_library_end();
  return status;
}
