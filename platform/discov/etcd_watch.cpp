/*
 * Keeps the values stored under one etcd key prefix on a background thread and hands their
 * distinct set to the registered listeners. Run alternates between Load and Watch. Load reads the
 * whole prefix and records the revision after it. Watch opens a gRPC watch from that revision and
 * applies its puts and deletes to values_. mu_ guards the stop and resync flags and the live
 * call's context, so other threads can cancel a blocked read. A compacted watch sends control back
 * to Load; any other ended watch is reopened after a one-second pause.
 */
#include "platform/discov/etcd_watch.h"

#include <algorithm>
#include <set>

#include "platform/discov/proto/etcd.grpc.pb.h"
#include "platform/log/log.h"
#include "platform/transport/conn.h"

namespace platform::discov::etcd {
namespace {

constexpr auto kReadLimit = std::chrono::seconds(3);
constexpr auto kRetryEvery = std::chrono::seconds(1);

}  // namespace

KeyWatcher::KeyWatcher(Cluster* cluster, std::string key) : cluster_(cluster), prefix_(std::move(key) + "/") {
  // The thread is started in the body, so every member is already initialized when Run begins.
  thread_ = std::thread([this] { Run(); });
}

KeyWatcher::~KeyWatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cancelling the registered context makes a blocked stream->Read return false, so the watch
    // thread sees stopping_ and leaves before join.
    stopping_ = true;
    if (stream_) {
      stream_->TryCancel();
    }
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t KeyWatcher::AddListener(Listener listener) {
  std::lock_guard<std::mutex> lock(listen_mu_);
  uint64_t id = next_id_++;
  // The new listener gets the current list under listen_mu_, the same lock HandOver holds, so no
  // hand-over can fall between this first call and its registration. Listeners run with listen_mu_
  // held and must not call AddListener or RemoveListener.
  if (loaded_) {
    listener(current_);
  }
  listeners_[id] = std::move(listener);
  return id;
}

bool KeyWatcher::RemoveListener(uint64_t id) {
  std::lock_guard<std::mutex> lock(listen_mu_);
  listeners_.erase(id);
  // Also true when id was never registered, as long as no listener remains.
  return listeners_.empty();
}

void KeyWatcher::Resync() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resync_ = true;
    if (stream_) {
      stream_->TryCancel();
    }
  }
  cv_.notify_all();
}

bool KeyWatcher::Interrupted() const {
  return stopping_ || resync_;
}

bool KeyWatcher::SleepOrWake(Clock::duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return Interrupted(); });
  return !stopping_;
}

void KeyWatcher::Run() {
  while (Load()) {
    Watch();
  }
}

bool KeyWatcher::Load() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return false;
      }
      // Cleared before the read, so a Resync that arrives during it still makes the next Watch
      // return at once and read again.
      resync_ = false;
    }
    auto snap = cluster_->ReadPrefix(prefix_, kReadLimit);
    if (snap.ok()) {
      values_.clear();
      for (auto& [k, v] : snap.value().kvs) {
        values_[k] = v;
      }
      // A snapshot at revision 41, for example, starts the watch at 42, the first change the
      // snapshot does not hold.
      next_revision_ = snap.value().revision + 1;
      HandOver();
      return true;
    }
    logx::Error("etcd read of " + prefix_ + " on " + cluster_->Name() + " failed: " + ErrorText(snap.error()));
    if (!SleepOrWake(kRetryEvery)) {
      return false;
    }
  }
}

void KeyWatcher::Watch() {
  while (true) {
    grpc::ClientContext cc;
    cluster_->Sign(&cc);
    // A member cut off from its cluster's leader must not serve the watch.
    cc.AddMetadata("hasleader", "true");
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (Interrupted()) {
        return;
      }
      // Published before the call starts so Resync or the destructor can cancel it, and cleared
      // under the same lock once Finish returns, because cc dies at the end of this iteration.
      stream_ = &cc;
    }
    auto stream = etcdserverpb::Watch::NewStub(cluster_->Channel())->Watch(&cc);
    etcdserverpb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(prefix_);
    create->set_range_end(PrefixEnd(prefix_));
    create->set_start_revision(next_revision_);
    stream->Write(req);

    bool canceled = false;
    bool compacted = false;
    std::string reason;
    etcdserverpb::WatchResponse resp;
    while (stream->Read(&resp)) {
      if (resp.compact_revision() > 0) {
        compacted = true;
      }
      if (resp.canceled()) {
        canceled = true;
        reason = resp.cancel_reason();
        break;
      }
      for (const auto& ev : resp.events()) {
        if (ev.type() == mvccpb::Event::PUT) {
          values_[ev.kv().key()] = ev.kv().value();
        } else {
          values_.erase(ev.kv().key());
        }
        // Event and header revisions only ever raise next_revision_: an event at 45 gives 46, and
        // a later header at 50 gives 51. A reopened watch therefore skips changes already applied.
        next_revision_ = std::max(next_revision_, ev.kv().mod_revision() + 1);
      }
      next_revision_ = std::max(next_revision_, resp.header().revision() + 1);
      // Responses without events only advance the revision and do not call the listeners.
      if (!resp.events().empty()) {
        HandOver();
      }
    }
    if (canceled) {
      // The server dropped the watch but keeps the stream open. Otherwise the
      // stream has ended: cancelling now would hide its status behind ours.
      cc.TryCancel();
    }
    grpc::Status status = stream->Finish();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stream_ = nullptr;
      if (Interrupted()) {
        return;
      }
    }
    if (canceled) {
      logx::Error("etcd monitor chan has been canceled, error: " + reason);
    } else if (status.ok()) {
      logx::Error("etcd monitor chan has been closed");
    } else {
      logx::Error("etcd monitor chan error: " + status.error_message());
      cluster_->RefreshTokenAfter(status);
    }
    if (compacted) {
      // Events were lost to compaction: only a fresh read is complete.
      return;
    }
    // After a failure the watch reopens from next_revision_ and keeps values_. A Resync or stop
    // during the pause wakes it early.
    if (!SleepOrWake(kRetryEvery)) {
      return;
    }
  }
}

void KeyWatcher::HandOver() {
  // Values, not keys, are the addresses: two keys holding the same value count once, and std::set
  // orders them before rpc::RandomSubset with kMaxAddresses.
  std::set<std::string> distinct;
  for (const auto& [k, v] : values_) {
    distinct.insert(v);
  }
  auto addresses = rpc::RandomSubset(std::vector<std::string>(distinct.begin(), distinct.end()), kMaxAddresses);
  std::lock_guard<std::mutex> lock(listen_mu_);
  loaded_ = true;
  current_ = addresses;
  for (auto& [id, listener] : listeners_) {
    listener(current_);
  }
}

}  // namespace platform::discov::etcd
