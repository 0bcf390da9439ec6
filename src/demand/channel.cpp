#include "demand/channel.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/backoff.hpp"
#include "demand/request.hpp"
#include "faults/faults.hpp"

namespace tarvix::demand {

namespace asio = boost::asio;

namespace {

// A socket libcurl wants watched. The descriptor does not own it: libcurl closes it, after
// saying so, and by then the loop has let go of it.
struct Watch {
  explicit Watch(asio::io_context& loop) : desc(loop) {}
  asio::posix::stream_descriptor desc;
  int what = 0;          // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;  // a wait for the direction is under way
  bool writing = false;
  bool closed = false;  // libcurl is done with the socket
};

// Whether the socket is ready for `events` (or failed) right now. The reactor reports edges
// only; a socket libcurl left readable would otherwise never be reported again.
bool ReadyNow(curl_socket_t s, short events) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

struct Multi::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& l, ClientOptions o) : loop(l), opts(std::move(o)), timer(l) {
    GlobalInit();
    multi = curl_multi_init();
  }

  ~Impl() {
    for (auto& [s, w] : watches) {
      w->closed = true;
      w->desc.release();
    }
    if (multi) {
      // The cached connections close here; nothing is left to watch them.
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi);
    }
  }

  void Init() {
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Adds the easy handle; `done` is called with its result when it ends, unless Forget(id) came
  // first. 0 when it cannot be added. Never from inside a libcurl callback.
  std::uint64_t Add(CURL* easy, std::function<void(CURLcode)> done) {
    if (!multi) return 0;
    const std::uint64_t id = next_id++;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    transfers.emplace(id, std::move(done));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      transfers.erase(id);
      return 0;
    }
    return id;
  }
  void Forget(std::uint64_t id) { transfers.erase(id); }
  // Never from inside a libcurl callback.
  void Remove(CURL* easy) { curl_multi_remove_handle(multi, easy); }

  // Lets libcurl act on a socket (or on its timer) and reports the transfers that ended.
  void Action(curl_socket_t s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, s, flags, &running);
    std::vector<std::pair<std::uint64_t, CURLcode>> done;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      done.emplace_back(reinterpret_cast<std::uintptr_t>(p), msg->data.result);
    }
    // One ending may stop other channels: each is looked up again before it is told.
    for (auto [id, rc] : done) {
      auto it = transfers.find(id);
      if (it == transfers.end()) continue;
      auto fn = std::move(it->second);
      transfers.erase(it);
      fn(rc);
    }
  }

  // Waits for each direction libcurl wants that has no wait under way.
  void Arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    ArmOne(s, w, CURL_POLL_IN);
    ArmOne(s, w, CURL_POLL_OUT);
  }

  void ArmOne(curl_socket_t s, const std::shared_ptr<Watch>& w, int dir) {
    const bool in = dir == CURL_POLL_IN;
    bool& pending = in ? w->reading : w->writing;
    if ((w->what & dir) == 0 || pending) return;
    pending = true;
    auto handler = [weak = weak_from_this(), s, w, in](boost::system::error_code ec) {
      (in ? w->reading : w->writing) = false;
      auto self = weak.lock();
      if (!self || w->closed || ec || (w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
      self->Action(s, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!w->closed) self->Arm(s, w);
    };
    if (ReadyNow(s, in ? POLLIN : POLLOUT)) {
      asio::post(loop, [handler] { handler({}); });
    } else {
      w->desc.async_wait(
          in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write, handler);
    }
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* self_ptr, void*) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto it = self->watches.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->watches.end()) {
        it->second->closed = true;
        it->second->desc.release();  // cancels the waits; the socket stays libcurl's to close
        self->watches.erase(it);
      }
      return 0;
    }
    if (it == self->watches.end()) {
      auto w = std::make_shared<Watch>(self->loop);
      boost::system::error_code ec;
      w->desc.assign(s, ec);
      if (ec) return -1;  // libcurl fails the transfer
      it = self->watches.emplace(s, std::move(w)).first;
    }
    it->second->what = what;
    self->Arm(s, it->second);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (!ec && me) me->Action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& loop;
  const ClientOptions opts;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<std::uint64_t, std::function<void(CURLcode)>> transfers;  // by id, with what ends them
  std::uint64_t next_id = 1;
};

Multi::Multi(asio::io_context& loop, ClientOptions opts)
    : impl_(std::make_shared<Impl>(loop, std::move(opts))) {
  impl_->Init();
}

Multi::~Multi() = default;

struct Channel::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<Multi::Impl> m, Options o)
      : multi(std::move(m)), opts(std::move(o)), backoff(opts.backoff), timer(multi->loop) {}

  std::chrono::steady_clock::time_point Now() const {
    return opts.now ? opts.now() : std::chrono::steady_clock::now();
  }

  void Want(bool w) {
    if (!stopped && opts.on_want) opts.on_want(w);
  }

  void Connect() {
    if (stopped) return;
    started = Now();
    answer = Answer();
    easy = std::make_unique<Easy>();
    Easy* e = easy.get();
    if (auto err =
            e->Prepare(opts.url, {"Accept: text/event-stream", "Cache-Control: no-cache"}, multi->opts)) {
      easy.reset();
      Ended(err->kind == RequestError::kBadRequest ? faults::DemandBadTarget() : ConnectFailed(err->text));
      return;
    }
    e->on_headers = [this, e] { return answer.Headers(e->Status(), e->ContentType()); };
    e->on_body = [this](std::string_view bytes) {
      return !stopped && answer.Body(bytes, [this](bool w) { Want(w); }) && !stopped;
    };
    id = multi->Add(static_cast<CURL*>(e->Handle()), [this](CURLcode rc) { Done(rc); });
    if (id == 0) {
      easy.reset();
      Ended(ConnectFailed("cannot start an HTTP transfer"));
    }
  }

  // The transfer ended (called from Multi::Action, outside libcurl's callbacks).
  void Done(CURLcode rc) {
    std::unique_ptr<Easy> e = std::move(easy);
    if (!e) return;
    multi->Remove(static_cast<CURL*>(e->Handle()));
    e->Finish(rc, nullptr);
    const base::Error err = answer.End(e->Failed(), e->ErrorText(), [this](bool w) { Want(w); });
    e.reset();
    Ended(err);
  }

  // One connection is over: report it and reconnect after the back-off.
  void Ended(const base::Error& err) {
    if (stopped) return;
    if (err && opts.on_error) opts.on_error(err);
    if (stopped) return;
    // A connection that lasted a while was a success: start the back-off over.
    backoff.NoteAttempt(Now() - started);
    const std::chrono::nanoseconds delay = backoff.Next();
    if (stopped) return;  // a back-off function given by a test may stop the channel
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Connect();
    });
  }

  void Stop() {
    if (stopped) return;
    stopped = true;
    timer.cancel();
    if (easy) multi->Forget(id);
    // A stop may come from inside libcurl (a callback of this or another channel): the handle
    // leaves the multi handle, and the callbacks let go of what they hold, at the next turn.
    asio::post(multi->loop, [self = shared_from_this(), e = std::move(easy)] {
      if (e) self->multi->Remove(static_cast<CURL*>(e->Handle()));
      self->opts.on_want = nullptr;
      self->opts.on_error = nullptr;
    });
  }

  std::shared_ptr<Multi::Impl> multi;
  Options opts;
  base::Backoff backoff;
  asio::steady_timer timer;  // the back-off
  bool stopped = false;
  // The connection under way.
  std::unique_ptr<Easy> easy;
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point started;
  Answer answer;
};

Channel::Channel(Multi& multi, Options opts) : state_(std::make_shared<State>(multi.impl_, std::move(opts))) {
  asio::post(multi.impl_->loop, [s = state_] { s->Connect(); });
}

Channel::~Channel() {
  Stop();
}

void Channel::Stop() {
  state_->Stop();
}

}  // namespace tarvix::demand
