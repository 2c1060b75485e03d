// The gRPC client's own cost behind GET /get-actions-by-ip and POST
// /add-actions: the unary calls those routes make to the Action peer, through
// the same generated stub (made per call, as the service's client does), on
// one channel with the service's channel arguments, started on the service's
// call queue (one thread takes the ends), each calling thread waiting for its
// call's end. The CPU
// this process burns per call (utime + stime of every
// thread, gRPC's own included) is what the service pays for the client side of
// a call, whatever its HTTP side and the peer cost.
//
//   rpcceiling --target HOST:PORT [--seconds S] [--threads 1,50] [--calls GetActionsByIp,AddActions]
//              [--id-prefix P]
//
// Prints one line per call and thread count:
//   "call=NAME threads=N calls_per_s=X cpu_us_per_call=Y failed=F"
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "cmd/action/rpc/db/action.grpc.pb.h"
#include "platform/transport/call_queue.h"

namespace {

constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;
constexpr auto kCallTimeout = std::chrono::milliseconds(2000);

struct Options {
  std::string target;
  bench::Load load{3, {1, 50}};
  std::vector<std::string> calls = {"GetActionsByIp", "AddActions"};
  std::string id_prefix = "rpcceiling";
};

struct Worker {
  long calls = 0;
  long failed = 0;
  std::string first_error;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: rpcceiling --target HOST:PORT [--seconds S] [--threads 1,50] "
               "[--calls GetActionsByIp,AddActions] [--id-prefix P]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  bench::ForEachFlag(argc, argv, Usage, [&o](const std::string& flag, const std::string& value) {
    if (flag == "--target") {
      o.target = value;
    } else if (flag == "--calls") {
      o.calls = bench::SplitCommas(value);
    } else if (flag == "--id-prefix") {
      o.id_prefix = value;
    } else {
      return o.load.Set(flag, value);
    }
    return true;
  });
  for (const auto& c : o.calls) {
    if (c != "GetActionsByIp" && c != "AddActions") {
      Usage();
    }
  }
  if (o.target.empty()) {
    Usage();
  }
  return o;
}

// The service's channel: no retries, no compression, its receive limit.
std::shared_ptr<grpc::Channel> Dial(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// The request of bench/run.sh's POST /add-actions body; every call a new id.
action::AddActionLogRequest AddRequest(const std::string& id) {
  action::AddActionLogRequest in;
  in.set_id(id);
  in.set_subjectid("u1");
  in.set_subjectname("alice");
  in.set_subjecttype("user");
  in.set_subjectaction("login");
  in.set_objectid("o1");
  in.set_objectname("console");
  in.set_ip("10.0.0.1");
  in.set_requesturl("/login");
  in.set_executedate("2024-03-05 14:07:09");
  in.set_data("{}");
  return in;
}

// One call; an empty string when it succeeded, else why not.
std::string CallOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& call, const std::string& id) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  auto stub = action::Action::NewStub(channel);
  // The callback owns the promise: it may still be inside set_value when
  // this thread has already moved on.
  auto ended = std::make_shared<std::promise<grpc::Status>>();
  auto outcome = ended->get_future();
  auto done = [ended](grpc::Status s) { ended->set_value(std::move(s)); };
  grpc::Status status;
  if (call == "GetActionsByIp") {
    action::GetActionLogByIpRequest in;
    in.set_ip("10.0.0.1");
    action::GetActionLogByIpResponse out;
    platform::rpc::StartUnary(stub->PrepareAsyncGetActionLogByIp(&cc, in, platform::rpc::CallQueue()), &out, done);
    status = outcome.get();
    if (status.ok() && out.data_size() == 0) {
      return "GetActionLogByIp: no rows for 10.0.0.1";
    }
  } else {
    action::AddActionLogResponse out;
    action::AddActionLogRequest in = AddRequest(id);
    platform::rpc::StartUnary(stub->PrepareAsyncAddActionLog(&cc, in, platform::rpc::CallQueue()), &out, done);
    status = outcome.get();
    if (status.ok() && !out.success()) {
      return "AddActionLog: not added: " + out.msg();
    }
  }
  if (!status.ok()) {
    return call + ": status " + std::to_string(status.error_code()) + ": " + status.error_message();
  }
  return {};
}

void Loop(const std::shared_ptr<grpc::Channel>& channel, const std::string& call, const std::string& id_base,
          const std::atomic<bool>& start, const std::atomic<bool>& stop, Worker& w) {
  while (!start.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!stop.load(std::memory_order_relaxed)) {
    std::string err = CallOnce(channel, call, id_base + std::to_string(w.calls + w.failed));
    if (err.empty()) {
      ++w.calls;
    } else {
      if (w.failed++ == 0) {
        w.first_error = err;
      }
    }
  }
}

double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // Lock-order tracking off, as the service's client has it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto channel = Dial(o.target);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "rpcceiling: cannot connect to %s\n", o.target.c_str());
    return 1;
  }
  int status = 0;
  for (const auto& call : o.calls) {
    for (int n : o.load.threads) {
      // Warm the channel and the peer for this call before the clock starts.
      std::string warm = CallOnce(channel, call, o.id_prefix + "-" + call + "-" + std::to_string(n) + "-warm");
      if (!warm.empty()) {
        std::fprintf(stderr, "rpcceiling: %s\n", warm.c_str());
        return 1;
      }
      std::atomic<bool> start{false};
      std::atomic<bool> stop{false};
      std::vector<Worker> workers(n);
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) {
        std::string id_base = o.id_prefix + "-" + std::to_string(n) + "-" + std::to_string(i) + "-";
        threads.emplace_back(Loop, std::cref(channel), std::cref(call), id_base, std::cref(start), std::cref(stop),
                             std::ref(workers[i]));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      double cpu0 = CpuMicros();
      auto t0 = std::chrono::steady_clock::now();
      start.store(true, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::duration<double>(o.load.seconds));
      stop.store(true);
      for (auto& t : threads) {
        t.join();
      }
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double cpu = CpuMicros() - cpu0;
      long calls = 0;
      long failed = 0;
      for (const auto& w : workers) {
        calls += w.calls;
        failed += w.failed;
        if (!w.first_error.empty() && failed == w.failed) {
          std::fprintf(stderr, "rpcceiling: %s\n", w.first_error.c_str());
        }
      }
      if (failed > 0) {
        status = 1;
      }
      std::printf("call=%s threads=%d calls_per_s=%.0f cpu_us_per_call=%.1f failed=%ld\n", call.c_str(), n,
                  calls / elapsed, cpu / std::max<long>(calls + failed, 1), failed);
      std::fflush(stdout);
    }
  }
  return status;
}
