// The X11 CLIPBOARD selection served by a thread of its own. Every X call happens on
// that thread: callers post a request and wait for its answer. While a request waits
// for another program's answer, the thread keeps answering requests for what the
// store owns, so it never waits on itself.
#include <poll.h>
#include <pthread.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "brindlet_media/pasteboard.hpp"

namespace brindlet_media::clipboard {

using Clock = std::chrono::steady_clock;

namespace {

// Bounds each single wait for another program, not a whole read: every piece of an incremental
// transfer gets a new deadline.
constexpr auto answer_wait = std::chrono::seconds(10);
constexpr std::string_view no_answer = "The clipboard owner did not answer.";
constexpr std::string_view worker_stopped = "Clipboard worker stopped.";
// The largest piece of an incremental transfer.
constexpr std::size_t incr_piece = 256 * 1024;

// XCB hands out replies and events as malloc memory, so they must go back through `free`, not
// `delete`.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

using Bytes = std::vector<std::uint8_t>;
using TypeRead = std::expected<std::optional<Bytes>, std::string>;

}  // namespace

// What callers and the worker share. `jobs`, `stop` and `stopped` are guarded by `mutex`. The
// connection, window, atoms and `xfixes_event` are set in `start` before the thread exists and
// only read afterwards. Ownership, `last` and the transfers are touched on the worker alone and
// need no lock.
struct PasteboardStore::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, targets = 0, incr = 0, property = 0;
  // The index is the `ClipFormat` value and entry 0 stays unused. A `Rich` item has no entry, so
  // it must be split before `type_of` sees it.
  xcb_atom_t types[5] = {};  // by format 1..4
  xcb_atom_t concealed[3] = {};
  // Stays 0 when the server has no XFixes; `handle` then counts no owner changes.
  std::uint8_t xfixes_event = 0;

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  bool stopped = false;  // the thread has ended (asked to, or its display was lost)
  std::thread thread;

  // The thread's own.
  bool owning = false;
  // Shared with running transfers, so replacing or dropping the list here does not pull the bytes
  // away from them.
  std::shared_ptr<const std::vector<ClipItem>> owned;
  std::uint64_t last = 0;                 // the owner changes as last seen by `changed`
  std::atomic<std::uint64_t> changes{0};  // times another program took the selection
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::shared_ptr<const std::vector<ClipItem>> items;  // keeps the bytes alive
    // Points into an element of `items`, so it is valid only while that pointer is held.
    std::span<const std::uint8_t> bytes;
    std::size_t sent = 0;
  };
  std::vector<Transfer> transfers;

  // Runs after the worker was joined, or when it was never started; `c` is null if no connection
  // was made.
  ~State() {
    if (c) {
      xcb_destroy_window(c, window);
      xcb_disconnect(c);
    }
  }

  // Creates the atom if the server does not know it yet, and waits for the reply. Gives XCB_NONE
  // when there is no reply.
  xcb_atom_t intern(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }
  xcb_atom_t type_of(ClipFormat f) const { return types[static_cast<int>(f)]; }

  // The worker's loop: each pass runs the queued jobs, then handles the events that have arrived,
  // then sleeps briefly. Jobs run one at a time, so they need no protection from each other.
  void run() {
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        // `stopped` is set under the same lock that `call` checks it under, so no job can be
        // queued after the last clearing.
        if (stop || xcb_connection_has_error(c)) {
          stopped = true;
          jobs.clear();  // their callers see a closed reply channel
          return;
        }
        // Taking the whole queue at once lets the jobs run without the lock; otherwise callers
        // could not even queue while a job waits seconds for another program.
        now.swap(jobs);
      }
      for (auto& job : now) job();
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        handle(e);
        std::free(e);
      }
      // A new job does not wake this poll, so the 20 ms limit is also the longest an idle worker
      // sleeps before it sees a job or `stop`.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  // Answers what the store owns, follows the owner changes and the transfers.
  void handle(xcb_generic_event_t* e) {
    // The top bit marks events another client sent with SendEvent, as selection answers are;
    // without the mask those would match no type.
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
    } else if (type == XCB_SELECTION_CLEAR) {
      // Another program has taken the selection. Transfers already running keep their own
      // reference and carry on.
      owning = false;
      owned.reset();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
      // Deletions of the store's own property arrive here too; they match no transfer and are
      // ignored.
      if (n->state == XCB_PROPERTY_DELETE) continue_transfer(n->window, n->atom);
    } else if (xfixes_event != 0 && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      // The store's own takeovers are left out, so `changed` does not report them. A selection
      // left with no owner does count, since none differs from our window.
      if (n->owner != window) changes.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  // Answers one request for the selection. The data or the type list goes into a property on the
  // requestor's window first, then a notification names that property.
  void answer(const xcb_selection_request_event_t& r) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    // Left at none, this tells the requestor it was refused. It is changed only once something was
    // written, and the notification goes out either way, so nobody waits for a missing answer.
    n.property = XCB_NONE;
    // Older clients name no property; by convention the target's atom then serves as the name.
    const xcb_atom_t prop = r.property == XCB_NONE ? r.target : r.property;
    if (owning && owned && r.selection == clipboard) {
      if (r.target == targets) {
        // The types follow in the order `write` stored them, so a document comes before its text.
        std::vector<xcb_atom_t> list{targets};
        for (const ClipItem& item : *owned) list.push_back(type_of(item.format));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, prop, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        n.property = prop;
      } else {
        // The server gives its limit in units of 4 bytes, and 64 bytes are kept back for the
        // request's own fields. With a limit of 65535 units the room is 262076 bytes, so an item
        // of 300000 goes out incrementally.
        const std::size_t room = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
        for (const ClipItem& item : *owned) {
          if (type_of(item.format) != r.target) continue;
          if (item.data.size() <= room) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, prop, r.target, 8,
                                static_cast<std::uint32_t>(item.data.size()), item.data.data());
          } else {
            start_transfer(r.requestor, prop, r.target, item);
          }
          n.property = prop;
          break;
        }
      }
    }
    // Sent after the property change on the same connection, so the data is in place when the
    // requestor hears of it.
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  // The incremental transfer: announce the size as INCR; each deletion of the
  // property by the requestor asks for the next piece, an empty piece ends it.
  void start_transfer(xcb_window_t requestor, xcb_atom_t prop, xcb_atom_t type, const ClipItem& item) {
    // `continue_transfer` takes the first entry for a window and property, so an older one left
    // here would feed its bytes into the new transfer.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Deletions on another program's window are reported only after asking for them. This must
    // come before the INCR property is written, or the request for the first piece could be
    // missed.
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(item.data.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, prop, incr, 32, 1, &size);
    // `item` must be an element of `owned`, because the stored span points into it while `owned`
    // is what keeps it alive.
    transfers.push_back(Transfer{requestor, prop, type, owned, std::span<const std::uint8_t>(item.data)});
  }

  void continue_transfer(xcb_window_t requestor, xcb_atom_t prop) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    if (it == transfers.end()) return;
    // An item of 614400 bytes goes out as 262144, 262144 and 90112 bytes; the next deletion gives
    // n = 0, which writes the empty closing piece.
    const std::size_t n = std::min(incr_piece, it->bytes.size() - it->sent);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, requestor, prop, it->type, 8, static_cast<std::uint32_t>(n),
                        it->bytes.data() + it->sent);
    it->sent += n;
    if (n == 0) transfers.erase(it);  // the closing empty piece was written
    xcb_flush(c);
  }

  // Waits for an event `want` accepts, handling every other one; null at the deadline.
  template <class Want>
  xcb_generic_event_t* wait_for(Want want, Clock::time_point deadline) {
    // Only events are served here, not queued jobs, so a job that waits is not interrupted by
    // another one. The caller must free the event it gets.
    const int fd = xcb_get_file_descriptor(c);
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if (want(e)) return e;
        handle(e);
        std::free(e);
      }
      // A lost connection ends the wait early and looks the same to the caller as a missed
      // deadline.
      if (xcb_connection_has_error(c)) return nullptr;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return nullptr;
  }

  TypeRead read_type(ClipFormat format, std::size_t limit) {
    // The store's own items are answered from memory, without going through the server. A type
    // that is absent or empty gives none, as with another owner.
    if (owning && owned) {
      for (const ClipItem& item : *owned) {
        if (item.format != format) continue;
        if (item.data.size() > limit) return std::unexpected(std::string(too_large_text));
        if (item.data.empty()) return std::nullopt;
        return item.data;
      }
      return std::nullopt;
    }
    return fetch(type_of(format), limit);
  }

  // The types the owner offers; none when it does not say.
  std::optional<std::vector<xcb_atom_t>> offered() {
    if (owning && owned) {
      std::vector<xcb_atom_t> list;
      for (const ClipItem& item : *owned) list.push_back(type_of(item.format));
      return list;
    }
    // Room for 4096 types. A longer list, a refusal or no answer at all gives none, and
    // `read_item` then asks for each type in turn.
    auto raw = fetch(targets, 4096 * 4);
    if (!raw || !*raw) return std::nullopt;
    // Atoms are 4 bytes each; the division drops an incomplete one at the end.
    std::vector<xcb_atom_t> list((*raw)->size() / 4);
    std::memcpy(list.data(), (*raw)->data(), list.size() * 4);
    return list;
  }

  // Asks the owner for `target` and takes its answer (at most `limit` bytes).
  TypeRead fetch(xcb_atom_t target, std::size_t limit) {
    // Clears what an earlier answer may have left, so that it is not taken for this one.
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);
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
    // The owner refused the target, which counts as not offered rather than as an error.
    if (got == XCB_NONE) return std::nullopt;

    // A first look at one 4-byte unit, without deleting, to learn the type and size. For 10 bytes
    // it returns 4 and reports 6 after them.
    Reply<xcb_get_property_reply_t> head(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    if (!head) return std::nullopt;
    if (head->type == incr) return read_incremental(head.get(), limit);
    const std::size_t size = static_cast<std::size_t>(xcb_get_property_value_length(head.get())) + head->bytes_after;
    if (size > limit) {
      // Removes the answer without copying its contents over the connection.
      xcb_delete_property(c, window, property);
      return std::unexpected(std::string(too_large_text));
    }
    if (size == 0) return std::nullopt;
    // This read also deletes the property, which the server does only when nothing remains after
    // it. The length is in 4-byte units and must be rounded up: 10 bytes take 3 units.
    Reply<xcb_get_property_reply_t> all(xcb_get_property_reply(
        c,
        xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         static_cast<std::uint32_t>((size + 3) / 4)),
        nullptr));
    if (!all) return std::unexpected(std::string(no_answer));
    const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(all.get()));
    return TypeRead(Bytes(p, p + xcb_get_property_value_length(all.get())));
  }

  // The incremental transfer: the announced size first, then pieces until an empty one.
  TypeRead read_incremental(xcb_get_property_reply_t* head, std::size_t limit) {
    // The announced size is only a hint for reserving and for an early refusal; the bytes received
    // are checked against `limit` as well. It stays 0 when the property does not hold a 32-bit
    // value.
    std::uint32_t announced = 0;
    if (head->format == 32 && xcb_get_property_value_length(head) >= 4) {
      std::memcpy(&announced, xcb_get_property_value(head), 4);
    }
    xcb_delete_property(c, window, property);  // starts the transfer
    xcb_flush(c);
    bool too_large = announced > limit;
    Bytes bytes;
    if (!too_large) bytes.reserve(announced);
    for (;;) {
      xcb_generic_event_t* e = wait_for(
          [&](xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // Our own deletions raise the same event with another state; without this test they
            // would pass for new pieces.
            return n->window == window && n->atom == property && n->state == XCB_PROPERTY_NEW_VALUE;
          },
          Clock::now() + answer_wait);
      if (!e) return std::unexpected(std::string(no_answer));
      std::free(e);
      // Taking each piece (deleting the property) asks for the next one, also when
      // the item is too large: the sender then finishes instead of waiting.
      Reply<xcb_get_property_reply_t> piece(xcb_get_property_reply(
          c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 22), nullptr));
      xcb_flush(c);
      if (!piece) return std::unexpected(std::string(no_answer));
      const int n = xcb_get_property_value_length(piece.get());
      // An empty piece is the sender's end mark.
      if (n == 0) break;
      if (!too_large) {
        const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(piece.get()));
        // With a limit of 100 and 80 bytes held, a piece of 21 gives the item up. The loop goes on
        // and discards the later pieces.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
          too_large = true;
          // The swap releases the memory at once; `clear` would keep the capacity.
          Bytes().swap(bytes);
        } else {
          bytes.insert(bytes.end(), p, p + n);
        }
      }
    }
    if (too_large) return std::unexpected(std::string(too_large_text));
    if (bytes.empty()) return std::nullopt;
    return bytes;
  }

  // Read as a whole: see `PasteboardStore::read`.
  std::expected<std::optional<ClipItem>, std::string> read_item() {
    using Out = std::expected<std::optional<ClipItem>, std::string>;
    // Taken before the first question to the owner, so that a takeover at any point of the read
    // shows in the comparison at the end.
    const std::uint64_t c0 = changes.load(std::memory_order_acquire);
    const auto list = offered();
    auto offers = [&](xcb_atom_t atom) {
      return list && std::find(list->begin(), list->end(), atom) != list->end();
    };
    // A password manager's copy is a change, but never shared.
    for (xcb_atom_t marker : concealed) {
      if (marker != XCB_NONE && offers(marker)) return Out(std::nullopt);
    }
    // Owners that do not list their types are asked for each in turn.
    auto read_offered = [&](ClipFormat f, std::size_t limit) -> TypeRead {
      // A type missing from the list is skipped without a round trip to the owner.
      if (list && !offers(type_of(f))) return std::optional<Bytes>{};
      return read_type(f, limit);
    };
    std::optional<ClipItem> found;
    auto png = read_offered(ClipFormat::Png, max_item);
    if (!png) return std::unexpected(png.error());
    if (*png) found = ClipItem{ClipFormat::Png, std::move(**png)};
    for (ClipFormat inner : {ClipFormat::Html, ClipFormat::Rtf}) {
      // A PNG, or an HTML document already found, ends the search.
      if (found) break;
      auto doc = read_offered(inner, max_item);
      if (!doc) return std::unexpected(doc.error());
      if (!*doc) continue;
      // The text goes with it in one packed item, which must stay within 16 MiB.
      auto text = read_offered(ClipFormat::Text, rich_text_room((*doc)->size()));
      if (!text) return std::unexpected(text.error());
      if (!*text) {
        // Without text there is nothing to pack, so the document goes out under its own format.
        found = ClipItem{inner, std::move(**doc)};
        break;
      }
      const std::string_view t(reinterpret_cast<const char*>((*text)->data()), (*text)->size());
      auto packed = ClipItem::pack_rich(inner, t, **doc);
      if (!packed) return std::unexpected("Invalid rich clipboard item: " + std::string(reject_name(packed.error())));
      found = std::move(*packed);
    }
    if (!found) {
      auto text = read_offered(ClipFormat::Text, max_item);
      if (!text) return std::unexpected(text.error());
      if (*text) found = ClipItem{ClipFormat::Text, std::move(**text)};
    }
    // Another owner came meanwhile: what was read may mix two clipboards. The next
    // `changed` reports it and the next read takes the new content.
    if (changes.load(std::memory_order_acquire) != c0) return Out(std::nullopt);
    return Out(std::move(found));
  }

  // Runs on the worker, as `answer` and `read_type` read the same fields without a lock. The items
  // must already be split, with no `Rich` one among them.
  void own(std::vector<ClipItem> items) {
    owned = std::make_shared<const std::vector<ClipItem>>(std::move(items));
    owning = true;
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
  }

  // Runs `fn` on the worker thread and waits for its answer.
  template <class R>
  std::expected<R, std::string> call(std::function<R()> fn) {
    // The outer error means only that the worker is gone; a failure of `fn` itself travels inside
    // R. The worker must not use this itself, as it would wait for a job only it can run. The
    // promise is held through a shared pointer because `std::function` needs a copyable callable.
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(mutex);
      if (stopped) return std::unexpected(std::string(worker_stopped));
      // The job holds the only reference: a worker that stops with it queued
      // drops it, which breaks the promise and wakes this caller.
      jobs.push_back([promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); });
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      // Dropped unanswered: the worker stopped after the job was queued.
      return std::unexpected(std::string(worker_stopped));
    }
  }
};

// Sets everything up on the caller's thread and starts the worker last, so the worker finds the
// window and atoms complete and the two threads do not use the connection's setup at the same
// time.
std::expected<std::unique_ptr<PasteboardStore>, std::string> PasteboardStore::start(const char* display) {
  auto state = std::make_unique<State>();
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    // XCB returns a connection object even when connecting failed, and it still has to be
    // released.
    if (c) xcb_disconnect(c);
    return std::unexpected(std::string("The display cannot be reached."));
  }
  // From here on `State` owns the connection and closes it on every way out.
  state->c = c;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  state->window = xcb_generate_id(c);
  // `read_incremental` waits for property changes on this window; without the mask it would see no
  // pieces.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, state->window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  state->clipboard = state->intern("CLIPBOARD");
  state->targets = state->intern("TARGETS");
  state->incr = state->intern("INCR");
  state->property = state->intern("BRINDLET_CLIPBOARD");
  // The places must match the `ClipFormat` values, since `type_of` indexes with them.
  state->types[1] = state->intern("UTF8_STRING");
  state->types[2] = state->intern("text/html");
  state->types[3] = state->intern("text/rtf");
  state->types[4] = state->intern("image/png");
  state->concealed[0] = state->intern("x-kde-passwordManagerHint");
  state->concealed[1] = state->intern("org.nspasteboard.ConcealedType");
  state->concealed[2] = state->intern("org.nspasteboard.TransientType");
  if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
    // XFixes expects the client to state its version before other requests. The reply itself is
    // not needed.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    // The server assigns extension event numbers, so the base has to be asked for.
    state->xfixes_event = ext->first_event;
    xcb_xfixes_select_selection_input(c, state->window, state->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }
  xcb_flush(c);
  std::unique_ptr<PasteboardStore> store(new PasteboardStore(std::move(state)));
  // The plain pointer stays valid for the thread because the destructor joins it before `state_`
  // is released.
  State* s = store->state_.get();
  try {
    s->thread = std::thread([s] {
      pthread_setname_np(pthread_self(), "clipboard");
      s->run();
    });
  } catch (const std::system_error& e) {
    // The store is destroyed on this return; its thread is not joinable, so the destructor skips
    // the join.
    return std::unexpected(std::string(e.what()));
  }
  return store;
}

PasteboardStore::PasteboardStore(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Lets the job in progress finish, which can take as long as its waits for another program. Jobs
// still queued when the worker sees `stop` are dropped.
PasteboardStore::~PasteboardStore() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  if (state_->thread.joinable()) state_->thread.join();
}

TypeRead PasteboardStore::read_format(ClipFormat format, std::size_t limit) {
  // A `Rich` or unknown format has no entry in `types`, so it is answered as not offered before it
  // can be used as an index.
  if (format < ClipFormat::Text || format > ClipFormat::Png) return std::optional<Bytes>{};
  State* s = state_.get();
  auto out = s->call<TypeRead>([s, format, limit] { return s->read_type(format, limit); });
  // The outer result says whether the worker answered; the inner one is what the read gave.
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

std::expected<bool, std::string> PasteboardStore::changed() {
  State* s = state_.get();
  // Compares counts, so several takeovers between two calls give a single true: from 2 to 5 is one
  // change, and the next call says false.
  return s->call<bool>([s] {
    const std::uint64_t now = s->changes.load(std::memory_order_acquire);
    const bool differs = now != s->last;
    s->last = now;
    return differs;
  });
}

std::expected<std::optional<ClipItem>, std::string> PasteboardStore::read() {
  using Out = std::expected<std::optional<ClipItem>, std::string>;
  State* s = state_.get();
  auto out = s->call<Out>([s] { return s->read_item(); });
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

std::expected<void, std::string> PasteboardStore::write(ClipItem item) {
  if (item.data.empty() || item.data.size() > max_item) {
    return std::unexpected(std::string("Clipboard item size is invalid."));
  }
  if (!is_format(static_cast<std::uint8_t>(item.format))) {
    return std::unexpected(std::string("Clipboard item format is invalid."));
  }
  std::vector<ClipItem> items;
  if (item.format == ClipFormat::Rich) {
    auto parts = item.unpack_rich();
    // Unpacked before the worker is involved, so a bad item leaves the present selection as it
    // was.
    if (!parts) return std::unexpected("Invalid rich clipboard item: " + std::string(reject_name(parts.error())));
    // The document first, then its text.
    items.push_back(ClipItem{parts->inner, Bytes(parts->rest.begin(), parts->rest.end())});
    // Added even when empty: the type is then listed, while `read_type` reports it as none.
    items.push_back(ClipItem{ClipFormat::Text, Bytes(parts->text.begin(), parts->text.end())});
  } else {
    items.push_back(std::move(item));
  }
  State* s = state_.get();
  // The bool is only a placeholder, as `call` needs a value to put into its promise. `mutable`
  // lets the job, which runs once, move the items out.
  auto done = s->call<bool>([s, items = std::move(items)]() mutable {
    // Our own ownership is no owner change (the notification names our window), so
    // `last` needs no move here.
    s->own(std::move(items));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace brindlet_media::clipboard
