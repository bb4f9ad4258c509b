// An engine for tests of the loop: it keeps the groups it is given, completes them at once
// or, once told to hold, only when the test says how (any outcome, any consume lost), and
// keeps a line of waiters as a shared engine does. Its state is nothing: no event is ever
// pending but for what a group posts.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace veqtest {

class FakeEngine : public veq::Engine, private veq::Engine::Line {
 public:
  FakeEngine() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeEngine() override { close(fd_); }

  // From now on, groups with a consume wait for complete().
  void hold_consumes() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  // Completes the held group, the consumes of it that lost named in lost, once it is there.
  bool complete(Outcome outcome, std::optional<Completion::Failure> lost) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !held_.empty(); })) return false;
    Group g = std::move(held_.front());
    held_.pop_front();
    hold_ = false;
    Completion c{g.id, outcome, "the test says so", {}};
    for (const veq::Change& ch : g.changes)
      if (ch.consume && lost) c.lost.push_back({ch.seq, *lost});
    ready_.push_back(std::move(c));
    if (outcome != Outcome::kRefused && outcome != Outcome::kUnknown) entries_ += g.entries;
    uint64_t one = 1;
    return write(fd_, &one, sizeof one) == sizeof one;
  }
  // Until n consuming waiters have joined the line since the start.
  bool await_begun(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return begun_ >= n; });
  }
  // The entries of every group written so far.
  std::string entries() {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
  }

  std::vector<int> fds() const override { return {fd_}; }
  void ready(int, Sink& sink) override {
    uint64_t n;
    (void)!read(fd_, &n, sizeof n);
    poll(sink);
  }
  void poll(Sink& sink) override {
    std::deque<Completion> ready;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ready.swap(ready_);
    }
    for (const Completion& c : ready) sink.completed(c);
  }
  int64_t last_seq() const override { return seq_; }
  bool writable(std::string*) override { return true; }
  void commit(Group&& group) override {
    if (!group.changes.empty()) seq_ = group.changes.back().seq;
    bool consumes = false;
    for (const veq::Change& c : group.changes) consumes = consumes || c.consume;
    std::lock_guard<std::mutex> lk(mu_);
    if (hold_ && consumes) {
      held_.push_back(std::move(group));
      cv_.notify_all();
      return;
    }
    entries_ += group.entries;
    ready_.push_back({group.id, Outcome::kWritten, {}, {}});
  }
  bool idle_events(int64_t, std::optional<std::string>* after, size_t, std::vector<std::string>*,
                   std::string*) override {
    after->reset();
    return true;
  }
  bool pending(std::string_view, std::string_view, bool* out, Post*, std::string*) override {
    *out = false;
    return true;
  }
  void status(uint64_t ticket, const veq::StatusFilter&) override {
    std::lock_guard<std::mutex> lk(mu_);
    statuses_.push_back(ticket);
  }
  bool reopen(std::string_view, std::string*, std::string* err) override {
    *err = "a fake has no log";
    return false;
  }
  bool stop(const std::string& entries, std::string*) override {
    std::lock_guard<std::mutex> lk(mu_);
    entries_ += entries;
    return true;
  }
  void abandon() override {}
  veq::Engine::Line* line() override { return this; }

 private:
  void decline(const Hand&) override {}
  void begins(uint64_t, std::string_view, std::string_view, const veq::Peer&, bool) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++begun_;
    cv_.notify_all();
  }
  void ends(uint64_t) override {}
  bool first(uint64_t, std::string_view, std::string_view) override { return true; }
  bool waited_on(std::string_view) const override { return false; }

  int fd_;
  int64_t seq_ = 0;  // the loop's alone
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::deque<Group> held_;
  std::deque<Completion> ready_;
  std::vector<uint64_t> statuses_;
  std::string entries_;
  size_t begun_ = 0;
};

}  // namespace veqtest
