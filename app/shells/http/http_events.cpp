// The event stream: each page holds one open response into which the host's
// notifications are written as server-sent events; a stream with nothing to
// send waits suspended, without a thread.
#include "app/shells/http/http_shell_impl.h"

#include <cstring>

namespace quox_app {
using namespace http;

namespace {

// One JSON line {"hook":…,"payload":…}. The indent of -1 puts no newlines in it, so it fits one
// "data:" line; the third argument escapes characters outside ASCII.
std::string event_text(const HookEvent& event) {
  Json body = Json::object();
  body["hook"] = event.hook;
  body["payload"] = event.payload;
  return body.dump(-1, ' ', true);
}

}  // namespace

void HttpShell::Impl::enqueue(Subscriber& sub, std::string text) {
  // At MAX_QUEUED_EVENTS the oldest event is dropped, so a page that stops reading loses old
  // events instead of growing the queue.
  if (sub.queue.size() >= MAX_QUEUED_EVENTS) sub.queue.pop_front();
  sub.queue.push_back(std::move(text));
}

// Caller holds the mutex. Clearing suspended means only the first waker resumes a connection. The
// connection is collected for resume after the lock is released and counted in resumes_in_flight,
// which stop waits to see reach zero.
void HttpShell::Impl::wake_locked(Subscriber& sub, std::vector<MHD_Connection*>& out) {
  if (!sub.suspended) return;
  sub.suspended = false;
  out.push_back(sub.connection);
  ++resumes_in_flight;
}

void HttpShell::Impl::resume(const std::vector<MHD_Connection*>& connections) {
  if (connections.empty()) return;
  for (MHD_Connection* c : connections) MHD_resume_connection(c);
  std::lock_guard lock(mutex);
  resumes_in_flight -= static_cast<unsigned>(connections.size());
  if (resumes_in_flight == 0) resumed.notify_all();
}

// The text is built once for all streams. `only`, when set, sends the event to that one stream;
// otherwise it goes to every stream not yet closed.
void HttpShell::Impl::publish(const HookEvent& event, Subscriber* only) {
  std::string text = event_text(event);
  std::vector<MHD_Connection*> wake;
  {
    std::lock_guard lock(mutex);
    auto deliver = [&](Subscriber& sub) {
      if (sub.closed) return;
      enqueue(sub, text);
      wake_locked(sub, wake);
    };
    if (only != nullptr) {
      deliver(*only);
    } else {
      for (auto& sub : subscribers) deliver(*sub);
    }
  }
  resume(wake);
}

// libmicrohttpd's reader for a stream. The first call sends "retry: 1000", the browser's reconnect
// delay in milliseconds. Queued events join `out` only after earlier text has been sent. It
// returns the bytes copied, 0 after suspending, end of stream while stopping, or an error once the
// peer is gone.
ssize_t HttpShell::Impl::read_events(void* cls, uint64_t, char* buf, size_t max) {
  auto* stream = static_cast<EventStream*>(cls);
  Impl& d = *stream->shell;
  Subscriber& sub = *stream->sub;
  std::lock_guard lock(d.mutex);
  if (!sub.started) {
    sub.started = true;
    sub.out = "retry: 1000\n\n";
  }
  if (sub.out.empty()) {
    while (!sub.queue.empty()) {
      sub.out += "data: " + sub.queue.front() + "\n\n";
      sub.queue.pop_front();
    }
  }
  if (sub.gone) return MHD_CONTENT_READER_END_WITH_ERROR;
  // A keep-alive comment goes out only when there is nothing else to send.
  if (sub.out.empty() && sub.keep_alive_due) sub.out = ": keep-alive\n\n";
  sub.keep_alive_due = false;
  if (sub.out.empty()) {
    if (d.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    // Under the lock, so that whoever sees `suspended` resumes a connection that
    // is suspended already.
    sub.suspended = true;
    MHD_suspend_connection(sub.connection);
    return 0;
  }
  // At most `max` bytes fit in buf; the rest stays in out for the next call.
  const std::size_t n = std::min(max, sub.out.size());
  std::memcpy(buf, sub.out.data(), n);
  sub.out.erase(0, n);
  return static_cast<ssize_t>(n);
}

// Runs when libmicrohttpd destroys the response, or directly when it could not be made. `closed`
// stops publish from queuing to it.
void HttpShell::Impl::free_events(void* cls) {
  auto* stream = static_cast<EventStream*>(cls);
  {
    std::lock_guard lock(stream->shell->mutex);
    stream->sub->closed = true;
    stream->shell->subscribers.remove(stream->sub);
  }
  delete stream;
}

MHD_Result HttpShell::Impl::open_event_stream(MHD_Connection* c, const std::string& cookie) {
  auto sub = std::make_shared<Subscriber>();
  sub->connection = c;
  if (Conn* conn = conn_of(c)) sub->fd = conn->fd;
  {
    std::lock_guard lock(mutex);
    if (stopping) return refuse(c, 503, "Shutting down\n");
    subscribers.push_back(sub);
    // Opening the stream is this shell's "page loaded": what the handler
    // evaluates goes to this page alone, not to the pages that were already open.
    if (page_loaded) {
      // The handler is copied, so replacing it later does not touch this job. t_owner and t_target
      // send what it notifies to this page only.
      lanes->submit(PAGE_LOADED_LANE, [this, sub, loaded = page_loaded] {
        t_owner = this;
        t_target = sub.get();
        try {
          loaded();
        } catch (const std::exception& e) {
          logger.debug("Page-loaded handler failed: %s", e.what());
        }
        t_target = nullptr;
        t_owner = nullptr;
      });
    }
  }
  auto* stream = new EventStream{this, sub};
  // MHD_SIZE_UNKNOWN lets the stream run without a set length, read in blocks of up to 16 KiB.
  MHD_Response* res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Impl::read_events, stream,
                                                        &Impl::free_events);
  if (res == nullptr) {
    free_events(stream);
    return MHD_NO;
  }
  MHD_add_response_header(res, "X-Accel-Buffering", "no");
  return send(c, res, 200, "text/event-stream", /*close=*/false, cookie);
}

}  // namespace quox_app
