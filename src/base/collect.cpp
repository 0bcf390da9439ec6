// A child's output collected on an event loop.
#include "base/collect.hpp"

#include <signal.h>

#include <array>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvix::base {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadBuffer = 1024;  // per pipe

// A child run to its end with its output kept in memory. Loop thread only; it keeps
// itself alive through its pending handlers until `done` has been called.
class Collect final : public Collection, public std::enable_shared_from_this<Collect> {
 public:
  using Done = std::function<void(Result<Collected>, bool expired)>;

  // child_ is declared before the descriptors, so it is already set when its pipe ends are
  // released into them.
  Collect(asio::io_context& loop, Child child, Done done)
      : done_(std::move(done)),
        child_(std::move(child)),
        out_(loop, child_.ReleaseStdout().Release()),
        err_(loop, child_.ReleaseStderr().Release()),
        exit_(loop),
        deadline_(loop),
        drain_(loop) {}

  ~Collect() override {
    // exit_ only borrows the pidfd from child_; its destructor would close the descriptor under
    // the owner.
    if (exit_.is_open()) exit_.release();
  }

  // Needs a shared_ptr owner already, so it can't be part of the constructor. The deadline only
  // kills: the result still comes through the pipes' end and the exit, with whatever output was
  // read and expired set.
  void Begin(std::chrono::nanoseconds limit) {
    Read(out_, got_.out, out_buf_);
    Read(err_, got_.err, err_buf_);
    AwaitExit();
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A timer that fired just before the cancel still arrives without an error, hence the test
      // of finished_.
      if (ec || self->finished_) return;
      self->expired_ = true;
      KillGroup(self->child_);
    });
  }

  void Stop() override {
    if (!finished_) KillGroup(child_);
  }

 private:
  // The references point into members of self, which the handler keeps alive. Bytes are appended
  // before the error is looked at, and any error, end of file included, ends this pipe.
  void Read(asio::posix::stream_descriptor& pipe, std::string& sink, std::array<char, kReadBuffer>& buf) {
    pipe.async_read_some(asio::buffer(buf), [self = shared_from_this(), &pipe, &sink, &buf](
                                                boost::system::error_code ec, std::size_t n) {
      sink.append(buf.data(), n);
      if (!ec) {
        self->Read(pipe, sink, buf);
        return;
      }
      if (pipe.is_open()) pipe.close();
      self->MaybeFinish();
    });
  }

  void AwaitExit() {
    AwaitChildExit(child_, exit_, [self = shared_from_this()] { self->Exited(); });
  }

  // The child is gone; what a descendant still holds open is read for a short while only.
  void Exited() {
    exit_seen_ = true;
    drain_.expires_after(std::chrono::seconds(2));
    drain_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      // Closing aborts the pending read, whose handler then calls MaybeFinish(). Without this, a
      // background process that inherited stdout could hold the result back for as long as it
      // runs.
      if (self->out_.is_open()) self->out_.close();
      if (self->err_.is_open()) self->err_.close();
    });
    MaybeFinish();
  }

  // Called after each pipe's end and after the exit, in whatever order they come; the last of the
  // three gets past this test.
  void MaybeFinish() {
    if (out_.is_open() || err_.is_open() || !exit_seen_ || finished_) return;
    finished_ = true;
    // A timer left pending would keep RunCollect's loop running until it ran out.
    deadline_.cancel();
    drain_.cancel();
    if (exit_.is_open()) exit_.release();
    auto status = child_.Wait();  // it has exited: this only reaps it
    { Child gone = std::move(child_); }
    // Moved to a local so that what the callback captured is freed on return, even while a caller
    // still holds the Collection.
    auto done = std::move(done_);
    if (!status) return done(Fail(status.error()), expired_);
    got_.status = *status;
    done(std::move(got_), expired_);
  }

  Done done_;
  Child child_;
  asio::posix::stream_descriptor out_, err_, exit_;
  asio::steady_timer deadline_, drain_;
  std::array<char, kReadBuffer> out_buf_{}, err_buf_{};
  Collected got_;
  bool exit_seen_ = false;
  bool expired_ = false;
  bool finished_ = false;
};

}  // namespace

void KillGroup(const Child& child) {
  if (child.SignalGroup(SIGKILL)) child.Signal(SIGKILL);
}

// Child and watch are held by reference and must live until on_exit has run; Collect ensures that
// by capturing itself in on_exit. Without a pidfd, on_exit may run inside this call.
void AwaitChildExit(Child& child, asio::posix::stream_descriptor& watch, std::function<void()> on_exit) {
  if (child.Pidfd() >= 0) {
    // From here watch would close the pidfd too, so its user must release it first.
    watch.assign(child.Pidfd());
    watch.async_wait(asio::posix::descriptor_base::wait_read,
                     [on_exit = std::move(on_exit)](boost::system::error_code) { on_exit(); });
    return;
  }
  if (child.WaitFor({})) {
    on_exit();
    return;
  }
  // The handler holds the timer's own pointer, which keeps it alive until it fires; then the exit
  // is tested again, every 20 ms.
  auto poll = std::make_shared<asio::steady_timer>(watch.get_executor(), std::chrono::milliseconds(20));
  poll->async_wait([&child, &watch, poll, on_exit = std::move(on_exit)](boost::system::error_code) mutable {
    AwaitChildExit(child, watch, std::move(on_exit));
  });
}

std::shared_ptr<Collection> BeginCollect(asio::io_context& loop, Child child, std::chrono::nanoseconds limit,
                                         std::function<void(Result<Collected>, bool expired)> done) {
  auto collect = std::make_shared<Collect>(loop, std::move(child), std::move(done));
  collect->Begin(limit);
  return collect;
}

Result<Collected> RunCollect(std::stop_token token, const std::vector<std::string>& argv,
                             std::chrono::nanoseconds limit, bool* expired) {
  // A group of its own lets KillGroup reach the child's descendants without hitting this process.
  auto child = Child::Spawn(SpawnOptions{.argv = argv, .new_group = true});
  if (!child) return Fail(child.error());
  asio::io_context loop{1};
  std::optional<Result<Collected>> got;
  auto collect = BeginCollect(loop, std::move(*child), limit, [&](Result<Collected> r, bool e) {
    got = std::move(r);
    if (expired) *expired = e;
  });
  // The callback runs on the thread that requests the stop, so it only posts; Stop() itself runs
  // on the loop's thread. A token already stopped posts right here, and run() picks it up.
  std::stop_callback on_stop(token, [&loop, collect] { asio::post(loop, [collect] { collect->Stop(); }); });
  // Returns once no handler is pending, which is after done has filled got.
  loop.run();
  return std::move(*got);
}

}  // namespace tarvix::base
