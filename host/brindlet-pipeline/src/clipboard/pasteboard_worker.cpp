// The X11 CLIPBOARD selection served by a thread of its own. Every X call happens on
// that thread: callers post a job and wait for its answer. While a job waits for
// another program's answer, the thread keeps answering requests for what the host
// owns, so it never waits on itself.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "brindlet_capture_mac/x11/connection.hpp"
#include "brindlet_pipeline/clipboard.hpp"

namespace brindlet_pipeline {

namespace x11 = brindlet_capture_mac::x11;
using Clock = std::chrono::steady_clock;

namespace {

// The limit covers one wait, not a whole read: every chunk of an incremental transfer starts a new
// deadline, so a long transfer may take longer in total.
constexpr auto answer_wait = std::chrono::seconds(10);
constexpr std::string_view no_answer = "The clipboard owner did not answer.";

template <class T>
using Reply = x11::Reply<T>;

}  // namespace

// What the callers and the worker thread share. The mutex guards jobs and stop, and changes is
// atomic. The fields under "The thread's own" have no lock, so code on other threads must reach
// them through call().
struct PasteboardWorker::State {
  std::unique_ptr<x11::Connection> conn;
  xcb_window_t window = 0;
  // Every answer is delivered into this one property of the window, so two fetches must not
  // overlap. Jobs run one after another, which ensures that.
  xcb_atom_t clipboard = 0, targets = 0, incr = 0, property = 0;
  xcb_atom_t types[5] = {};  // by format 1..4
  // 0 when the server has no XFixes; the change counter then never moves.
  std::uint8_t xfixes_event = 0;

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::thread thread;

  // The thread's own.
  bool owning = false;
  std::vector<ClipItem> owned;
  std::atomic<std::uint64_t> changes{0};  // times another program took the selection

  // Indexes without a check: read_format and put turn away formats outside 1..4 first. The table
  // is filled before the thread starts and not written again, so changed() may call this from its
  // caller's thread.
  xcb_atom_t type_of(ClipFormat f) const { return types[static_cast<int>(f)]; }

  // Each round runs the posted jobs, handles the events that have arrived and then sleeps on the
  // socket.
  void run() {
    const int fd = xcb_get_file_descriptor(conn->c);
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        // The jobs are taken out and run without the lock, so callers can still post while one job
        // waits seconds for another program.
        now.swap(jobs);
      }
      for (auto& job : now) job();
      // Emptied before sleeping: xcb may have read events into its own queue while it waited for a
      // reply, and poll() on the socket would not report those.
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn->c)) {
        handle(e);
        std::free(e);
      }
      // A posted job or a stop does not wake poll(), so either may wait about 20 ms to be noticed.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  // Answers what the host owns, follows the owner changes.
  void handle(xcb_generic_event_t* e) {
    // The top bit marks events sent by another client, as selection answers are; without the mask
    // they would match no type.
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
    } else if (type == XCB_SELECTION_CLEAR) {
      // Another program holds the selection now. Dropping the items makes later reads ask that
      // program instead of answering from memory.
      owning = false;
      owned.clear();
    } else if (xfixes_event != 0 && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      // The host's own writes are left out, so changed() does not report them back. A selection
      // whose owner went away counts, since the owner is then not this window.
      if (n->owner != window) changes.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  // Sends a notification whatever happens, so that the requestor is not left waiting. Its property
  // stays XCB_NONE, which means refused, unless a branch below has stored data.
  void answer(const xcb_selection_request_event_t& r) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = XCB_NONE;
    // Older clients name no property; the convention is to use the target's name then.
    const xcb_atom_t prop = r.property == XCB_NONE ? r.target : r.property;
    if (owning && r.selection == clipboard) {
      if (r.target == targets) {
        // The list starts with TARGETS itself: for owned text and HTML it holds three atoms.
        std::vector<xcb_atom_t> list{targets};
        for (const ClipItem& item : owned) list.push_back(type_of(item.format));
        xcb_change_property(conn->c, XCB_PROP_MODE_REPLACE, r.requestor, prop, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        n.property = prop;
      } else {
        // The server states its maximum in units of four bytes, and 64 bytes are kept back for the
        // request around the data. A maximum of 65535 units leaves 65535 * 4 - 64 = 262076 bytes.
        const std::size_t room = std::size_t{xcb_get_maximum_request_length(conn->c)} * 4 - 64;
        for (const ClipItem& item : owned) {
          // Items too large for one request would need the incremental transfer,
          // which is not offered: the requestor is refused instead.
          if (type_of(item.format) != r.target || item.bytes.size() > room) continue;
          xcb_change_property(conn->c, XCB_PROP_MODE_REPLACE, r.requestor, prop, r.target, 8,
                              static_cast<std::uint32_t>(item.bytes.size()), item.bytes.data());
          n.property = prop;
          break;
        }
      }
    }
    // Must follow the property change: the requestor reads the property as soon as this event
    // reaches it.
    xcb_send_event(conn->c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(conn->c);
  }

  // Waits for an event `want` accepts, handling every other one; null at the deadline.
  template <class Want>
  xcb_generic_event_t* wait_for(Want want, Clock::time_point deadline) {
    // The caller gets ownership of the returned event and must free it. Posted jobs do not run
    // during the wait, only events are handled.
    const int fd = xcb_get_file_descriptor(conn->c);
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn->c)) {
        if (want(e)) return e;
        handle(e);
        std::free(e);
      }
      // No event can come over a broken connection, so this ends the wait before the deadline.
      if (xcb_connection_has_error(conn->c)) return nullptr;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return nullptr;
  }

  // Tells three results apart: the bytes, nullopt when the format is absent or empty, and an error
  // when the item is over the limit or the owner stays silent. What the host owns is answered from
  // memory.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read(ClipFormat format, std::size_t limit) {
    if (owning) {
      for (const ClipItem& item : owned) {
        if (item.format != format) continue;
        if (item.bytes.size() > limit) return std::unexpected(std::string(clip_too_large));
        if (item.bytes.empty()) return std::nullopt;
        return item.bytes;
      }
      return std::nullopt;
    }
    return fetch(type_of(format), limit);
  }

  // The types the owner offers; none when it does not say.
  std::optional<std::vector<xcb_atom_t>> offered() {
    if (owning) {
      std::vector<xcb_atom_t> list;
      for (const ClipItem& item : owned) list.push_back(type_of(item.format));
      return list;
    }
    // Room for 4096 atoms of four bytes. A longer list fails in fetch and counts as an owner that
    // does not say.
    auto raw = fetch(targets, 4096 * 4);
    if (!raw || !*raw) return std::nullopt;
    // Whole atoms only: an answer of 10 bytes gives 2 atoms, and 8 bytes are copied.
    std::vector<xcb_atom_t> list((*raw)->size() / 4);
    std::memcpy(list.data(), (*raw)->data(), list.size() * 4);
    return list;
  }

  // Asks the owner for `target` and takes its answer (at most `limit` bytes).
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> fetch(xcb_atom_t target, std::size_t limit) {
    using Result = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
    // Removes what an earlier exchange may have left, so that it cannot be taken for this answer.
    xcb_delete_property(conn->c, window, property);
    xcb_convert_selection(conn->c, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(conn->c);
    xcb_generic_event_t* e = wait_for(
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
          return n->requestor == window && n->selection == clipboard;
        },
        Clock::now() + answer_wait);
    if (!e) return std::unexpected(std::string(no_answer));
    const xcb_atom_t got = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
    std::free(e);
    // The owner refused this type, or nobody owns the selection. That is an empty result, not an
    // error.
    if (got == XCB_NONE) return std::nullopt;

    // Reads only the first four bytes, without deleting, to learn the type and size before taking
    // the data. For a 10-byte text the value length is 4 and bytes_after is 6, which add up to 10.
    Reply<xcb_get_property_reply_t> head(xcb_get_property_reply(
        conn->c, xcb_get_property(conn->c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    if (!head) return std::nullopt;
    if (head->type == incr) return read_incremental(head.get(), limit);
    const std::size_t size = static_cast<std::size_t>(xcb_get_property_value_length(head.get())) + head->bytes_after;
    if (size > limit) {
      // The data is dropped on the server without being transferred.
      xcb_delete_property(conn->c, window, property);
      return std::unexpected(std::string(clip_too_large));
    }
    if (size == 0) return std::nullopt;
    // The length counts four-byte units, rounded up: 10 bytes ask for 3. The 1 after the
    // connection deletes the property once it has been read to its end.
    Reply<xcb_get_property_reply_t> all(xcb_get_property_reply(
        conn->c,
        xcb_get_property(conn->c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         static_cast<std::uint32_t>((size + 3) / 4)),
        nullptr));
    if (!all) return std::unexpected(std::string(no_answer));
    const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(all.get()));
    return Result(std::vector<std::uint8_t>(p, p + xcb_get_property_value_length(all.get())));
  }

  // The incremental transfer: the announced size first, then chunks until an empty one.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_incremental(
      xcb_get_property_reply_t* head, std::size_t limit) {
    // Only a first hint, 0 if the sender gave no usable number; the bytes that really arrive are
    // counted against the limit as well.
    std::uint32_t announced = 0;
    if (head->format == 32 && xcb_get_property_value_length(head) >= 4) {
      std::memcpy(&announced, xcb_get_property_value(head), 4);
    }
    xcb_delete_property(conn->c, window, property);  // starts the transfer
    xcb_flush(conn->c);
    bool too_large = announced > limit;
    std::vector<std::uint8_t> bytes;
    for (;;) {
      xcb_generic_event_t* e = wait_for(
          [&](xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // Deleting the property raises this event too, with another state; only a new value
            // means that a chunk is there.
            return n->window == window && n->atom == property && n->state == XCB_PROPERTY_NEW_VALUE;
          },
          Clock::now() + answer_wait);
      if (!e) return std::unexpected(std::string(no_answer));
      std::free(e);
      // Taking each chunk (deleting the property) asks for the next one, also when
      // the item is too large: the sender then finishes instead of waiting.
      Reply<xcb_get_property_reply_t> chunk(xcb_get_property_reply(
          conn->c, xcb_get_property(conn->c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 22), nullptr));
      xcb_flush(conn->c);
      if (!chunk) return std::unexpected(std::string(no_answer));
      const int n = xcb_get_property_value_length(chunk.get());
      // An empty chunk is the sender's sign that the transfer is complete.
      if (n == 0) break;
      if (!too_large) {
        const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(chunk.get()));
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
          too_large = true;
          // Frees nothing the sender waits for: the loop goes on taking chunks and discards them.
          bytes.clear();
        } else {
          bytes.insert(bytes.end(), p, p + n);
        }
      }
    }
    if (too_large) return std::unexpected(std::string(clip_too_large));
    if (bytes.empty()) return std::nullopt;
    return bytes;
  }

  // Runs as a job, so no request is handled between replacing the items and claiming the
  // selection. An empty list still takes the selection and then offers no data.
  void own(std::vector<ClipItem> items) {
    owned = std::move(items);
    owning = true;
    xcb_set_selection_owner(conn->c, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(conn->c);
  }

  // Runs `fn` on the worker thread and blocks until its result is there. The job refers to `fn`
  // and the promise on this stack, which works because the caller stays here meanwhile. Calling it
  // from within a job would block the thread on itself.
  template <class R>
  R call(std::function<R()> fn) {
    std::promise<R> promise;
    auto answer = promise.get_future();
    {
      std::lock_guard lock(mutex);
      jobs.push_back([&] { promise.set_value(fn()); });
    }
    return answer.get();
  }
};

// Null when the display cannot be opened. Window, atoms and event selection are all set up before
// the thread starts, so it can use them without a lock.
std::unique_ptr<PasteboardWorker> PasteboardWorker::open(const char* display) {
  auto state = std::make_unique<State>();
  state->conn = x11::Connection::open(display);
  if (!state->conn) return nullptr;
  xcb_connection_t* c = state->conn->c;
  state->window = xcb_generate_id(c);
  // Incremental transfers depend on this mask: each chunk is announced by a property change on the
  // window.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, state->window, state->conn->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  state->clipboard = state->conn->intern("CLIPBOARD");
  state->targets = state->conn->intern("TARGETS");
  state->incr = state->conn->intern("INCR");
  state->property = state->conn->intern("BRINDLET_CLIPBOARD");
  // The slots follow the numeric values of ClipFormat, because type_of uses the value as the
  // index.
  state->types[1] = state->conn->atoms.utf8_string;
  state->types[2] = state->conn->intern("text/html");
  state->types[3] = state->conn->intern("text/rtf");
  state->types[4] = state->conn->intern("image/png");
  if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
    // XFixes expects the version to be negotiated before its other requests; the reply itself is
    // not needed.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    state->xfixes_event = ext->first_event;
    xcb_xfixes_select_selection_input(c, state->window, state->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }
  xcb_flush(c);
  std::unique_ptr<PasteboardWorker> worker(new PasteboardWorker(std::move(state)));
  // The plain pointer stays valid when the worker's owner moves it, as the state is a heap object,
  // and the destructor joins the thread before the state goes.
  State* s = worker->state_.get();
  s->thread = std::thread([s] { s->run(); });
  return worker;
}

PasteboardWorker::PasteboardWorker(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A job in progress is finished first, so this can block for as long as that job waits. The window
// is destroyed after the join, when the thread no longer uses the connection.
PasteboardWorker::~PasteboardWorker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  if (state_->thread.joinable()) state_->thread.join();
  xcb_destroy_window(state_->conn->c, state_->window);
  xcb_flush(state_->conn->c);
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> PasteboardWorker::read_format(ClipFormat format,
                                                                                                  std::size_t limit) {
  using R = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
  // Keeps type_of within its table. An unknown format reads as absent, not as an error.
  if (format < ClipFormat::text || format > ClipFormat::png) return std::optional<std::vector<std::uint8_t>>{};
  State* s = state_.get();
  return s->call<R>([s, format, limit] { return s->read(format, limit); });
}

// Checks the whole list before taking the selection, so a refused list leaves the current
// clipboard as it was.
std::expected<void, std::string> PasteboardWorker::put(std::vector<ClipItem> items) {
  for (const ClipItem& item : items) {
    if (item.format == ClipFormat::rich) return std::unexpected(std::string("A rich clipboard item must be unpacked first."));
    if (item.format < ClipFormat::text || item.format > ClipFormat::png) {
      return std::unexpected(std::string("Unknown clipboard format."));
    }
    if (item.bytes.size() > clip_item_limit) return std::unexpected(std::string(clip_too_large));
  }
  State* s = state_.get();
  // Capturing the items by reference is enough: call() returns only after the job has moved them
  // out.
  return s->call<std::expected<void, std::string>>([s, &items]() -> std::expected<void, std::string> {
    s->own(std::move(items));
    return {};
  });
}

// A rich item is offered as two plain ones, its text and its other part, so that the pasting
// program can choose either.
std::expected<void, std::string> PasteboardWorker::write(const ClipItem& item) {
  if (item.format != ClipFormat::rich) return put({item});
  auto parts = unpack_rich(item.bytes);
  if (!parts) return std::unexpected("Invalid rich clipboard item: " + std::string(clip_error_name(parts.error())));
  std::vector<std::uint8_t> text(parts->text.begin(), parts->text.end());
  return put({ClipItem{ClipFormat::text, std::move(text)}, ClipItem{parts->other, std::move(parts->other_bytes)}});
}

// Compares counters first, so a call without news costs no X traffic. Otherwise it takes the first
// format present: PNG, then HTML or RTF together with the text, then text alone. The result waits
// in item_ for read().
std::expected<ClipChange, std::string> PasteboardWorker::changed() {
  const std::uint64_t changes = state_->changes.load(std::memory_order_acquire);
  if (changes == seen_changes_) return ClipChange::unchanged;
  item_.reset();
  State* s = state_.get();
  const auto offered = s->call<std::optional<std::vector<std::uint32_t>>>([s] { return s->offered(); });
  // Owners that do not list their types are asked for each in turn.
  auto offers = [&](ClipFormat f) {
    return !offered || std::find(offered->begin(), offered->end(), s->type_of(f)) != offered->end();
  };
  auto read_offered = [&](ClipFormat f, std::size_t limit)
      -> std::expected<std::optional<std::vector<std::uint8_t>>, std::string> {
    if (!offers(f)) return std::optional<std::vector<std::uint8_t>>{};
    return read_format(f, limit);
  };
  std::optional<ClipItem> found;
  auto png = read_offered(ClipFormat::png, clip_item_limit);
  if (!png) return std::unexpected(png.error());
  if (*png) found = ClipItem{ClipFormat::png, std::move(**png)};
  for (ClipFormat rich_part : {ClipFormat::html, ClipFormat::rtf}) {
    if (found) break;
    auto other = read_offered(rich_part, clip_item_limit);
    if (!other) return std::unexpected(other.error());
    if (!*other) continue;
    // The plain text goes with it in one packed item, which must stay within the limit.
    const std::size_t room = clip_item_limit > 5 + (*other)->size() ? clip_item_limit - 5 - (*other)->size() : 0;
    // A failure here is not passed on: if the text does not fit in the room left, or does not
    // arrive, the HTML or RTF goes out alone.
    auto text = read_offered(ClipFormat::text, room);
    if (text && *text) {
      const std::string_view t(reinterpret_cast<const char*>((*text)->data()), (*text)->size());
      found = ClipItem{ClipFormat::rich, pack_rich(t, rich_part, **other)};
    } else {
      found = ClipItem{rich_part, std::move(**other)};
    }
  }
  if (!found) {
    auto text = read_offered(ClipFormat::text, clip_item_limit);
    if (!text) return std::unexpected(text.error());
    if (*text) found = ClipItem{ClipFormat::text, std::move(**text)};
  }
  // Another owner came meanwhile: what was read may mix two clipboards. The next
  // call reads again.
  if (state_->changes.load(std::memory_order_acquire) != changes) return ClipChange::unchanged;
  // Recorded only after everything was read. An error return above keeps the old count, so the
  // next call tries again.
  seen_changes_ = changes;
  // May be empty: changed with nothing to read means that no supported format was found.
  item_ = std::move(found);
  return ClipChange::changed;
}

// Hands the item out once. The reset is needed because an optional that was moved from still
// counts as holding a value.
std::optional<ClipItem> PasteboardWorker::read() {
  std::optional<ClipItem> out = std::move(item_);
  item_.reset();
  return out;
}

std::unique_ptr<ClipboardStore> open_clipboard_store(const char* display) {
  // An empty variable counts as unset.
  if (const char* folder = std::getenv("BRINDLET_CLIPBOARD_SCRATCH"); folder && *folder) {
    return std::make_unique<ScratchStore>(folder);
  }
  return PasteboardWorker::open(display);
}

}  // namespace brindlet_pipeline
