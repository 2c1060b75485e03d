/*
 * Producers call OnEnd under the mutex, and a worker thread started in the constructor drains the
 * queue in batches of at most max_batch, calling the exporter with the mutex released. Flushes are
 * numbered tickets: ForceFlush waits until the worker records flush_done_ at or past its ticket,
 * or stops running. Shutdown sets stopping_, joins the worker after its final drain, then frees
 * the exporter.
 */
#include "platform/trace/batch_processor.h"

#include <algorithm>
#include <vector>

#include "platform/log/log.h"

namespace platform::trace {

BatchProcessor::BatchProcessor(std::unique_ptr<Exporter> exporter, Options opts)
    : exporter_(std::move(exporter)), opts_(opts), thread_([this] { Run(); }) {}

BatchProcessor::~BatchProcessor() {
  Shutdown();
}

void BatchProcessor::OnEnd(SpanData span) {
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= opts_.max_queue) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  // Only a full batch wakes the worker; a partial one waits for the interval or a flush.
  if (queue_.size() >= opts_.max_batch) {
    lock.unlock();
    wake_.notify_one();
  }
}

void BatchProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  if (!running_) {
    return;
  }
  uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flush_done_ >= ticket || !running_; });
}

void BatchProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  exporter_.reset();  // closes files and connections now, not at exit
}

void BatchProcessor::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait_for(lock, opts_.interval,
                   [&] { return stopping_ || queue_.size() >= opts_.max_batch || flush_requested_ > flush_done_; });
    // Flushes requested while the lock is released during an export get a number above this
    // snapshot and cause another pass.
    uint64_t flush_target = flush_requested_;
    bool drain = stopping_ || flush_target > flush_done_;
    // Export whatever is queued: in full batches, and the rest when the
    // interval passed or a flush was asked for.
    while (!queue_.empty()) {
      size_t n = std::min(queue_.size(), opts_.max_batch);
      std::vector<SpanData> batch;
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      if (Error err = exporter_->Export(batch); !err.ok()) {
        logx::Error("[otel] error: " + ErrorText(err));
      }
      lock.lock();
      // Without a drain, the first batch may be partial, but later ones leave only while a full
      // batch remains.
      if (!drain && queue_.size() < opts_.max_batch) {
        break;
      }
    }
    // This is set even when nothing was queued, so a flush of an empty queue returns without an
    // empty batch.
    flush_done_ = flush_target;
    flushed_.notify_all();
    if (stopping_) {
      // Cleared so that waiting and later ForceFlush calls return at once.
      running_ = false;
      flushed_.notify_all();
      return;
    }
  }
}

}  // namespace platform::trace
