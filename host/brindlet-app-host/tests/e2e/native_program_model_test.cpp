// A viewer of ours reads and drives the real `brindlet` program's model: the
// host is the built program started on loopback with its test picture; the
// viewer joins the native door with the shell's proof, subscribes only the
// model's two tracks and the facts track, and speaks model records on them as
// a Player or the shell does: it is told its domains, opens `host` whole,
// runs a command the owner may run and ones that do not exist, and hears the
// revisions facts that follow a change; it leaves, or gives its model tracks
// up and takes them again, and starts afresh.
#include "e2e/program_host.hpp"
#include "reports/report_service.hpp"

#include "brindlet_app_host/store/settings.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/replica.hpp>
#include <brindlet_model/schema.hpp>

#include <algorithm>
#include <csignal>
#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;
namespace msp = brindlet_msp;

constexpr auto kNativeProgramModelLimit = kProgramLimit;

// The keys of a map value, for failure messages ("not a map" otherwise).
std::string keys(const bm::Value& value) {
  if (value.if_map() == nullptr) return "not a map";
  std::string text;
  for (const auto& [key, _] : value.as_map()) text += key + " ";
  return text;
}

// The model tracks and the facts track, as the viewer subscribes them.
const std::vector<std::string> kModelTracks{"model.state", "model.commands", "facts"};

// A viewer of the model tracks only, and the model records it was sent.
struct ModelViewer {
  ModelViewer(boost::asio::io_context& io, ViewOptions options) : viewer(io, [&] {
    options.track.clear();
    options.records = kModelTracks;
    return options;
  }()) {}

  // Turns until `done` holds, reading every record the host sends into
  // `got`; false after `kLimit` or when the viewer is closed.
  bool until(boost::asio::io_context& io, const std::function<bool()>& done) {
    return turn_until(nullptr, io, {&viewer}, [&] {
      while (auto r = viewer.take_record()) {
        // The host's records carry the track's schema version and, on the
        // ordered tracks, one sequence number after the other from 0.
        EXPECT_EQ(r->record.schema, 1u) << r->track;
        if (r->track != "facts") {
          EXPECT_EQ(r->record.sequence, next_sequence[r->track]++) << r->track;
        }
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        EXPECT_TRUE(decoded) << r->track << " kind " << int(r->record.kind) << ": " << decoded.error().to_text();
        if (decoded) got.push_back({r->track, std::move(*decoded)});
      }
      return done() || viewer.closed().has_value();
    }, kNativeProgramModelLimit) && !viewer.closed();
  }

  // The first record of case T on `track` from position `from` of `got` that
  // `match` accepts, and its position.
  template <typename T>
  std::pair<const T*, std::size_t> find(std::string_view track, std::size_t from = 0,
                                        const std::function<bool(const T&)>& match = {}) const {
    for (std::size_t i = from; i < got.size(); ++i) {
      if (got[i].first != track) continue;
      const T* record = got[i].second.get_if<T>();
      if (record != nullptr && (!match || match(*record))) return {record, i};
    }
    return {nullptr, got.size()};
  }

  // `domain` as a viewer's replica holds it: the `model.state` records from
  // position `applied` of `got` on are applied to `replica`, and `applied` moves past them.
  std::optional<bm::Value> follow(bm::Replica& replica, std::size_t& applied, std::string_view domain) const {
    for (; applied < got.size(); ++applied) {
      if (got[applied].first == "model.state") (void)replica.apply(got[applied].second, 0);
    }
    return replica.domain(domain);
  }

  // The position of the first record on `track`.
  std::size_t first_on(std::string_view track) const {
    return static_cast<std::size_t>(std::ranges::find(got, track, &decltype(got)::value_type::first) - got.begin());
  }

  // What was seen, for failure messages.
  std::string seen() const {
    std::string text;
    for (const auto& [track, record] : got) text += track + ":" + std::to_string(record.kind()) + " ";
    return text + "| control: " + ::testing::PrintToString(viewer.seen());
  }

  ViewClient viewer;
  // A deque: the records found in it stay where they are while more come.
  std::deque<std::pair<std::string, bm::ModelRecord>> got;
  std::map<std::string, std::uint16_t, std::less<>> next_sequence;
};

class NativeProgramModel : public ProgramHost {
 protected:
  // Starts the host and joins it with a viewer of the model tracks only.
  // No input is posted here: without an X display `--input real` would warn
  // that input goes nowhere, and these tests expect no warning at all.
  void join(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--input", "off"});
    ASSERT_TRUE(start_host(std::move(extra))) << printed();
    viewer_ = std::make_unique<ModelViewer>(io_, view_options());
  }

  // Joins, waits for the model's domains and opens the host domain.
  void join_and_open_host() {
    ASSERT_NO_FATAL_FAILURE(join());
    ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Domains>("model.state").first; })) << seen();
    ASSERT_TRUE(viewer_->viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
  }

  bool until(const std::function<bool()>& done) { return viewer_->until(io_, done); }
  template <typename T>
  std::pair<const T*, std::size_t> find(std::string_view track, std::size_t from = 0,
                                        const std::function<bool(const T&)>& match = {}) const {
    return viewer_->find<T>(track, from, match);
  }
  std::string seen() const { return viewer_->seen() + "\n" + printed(); }

  // Sends `name` with `args` as command `id`, waits for its Answer and checks it
  // is a success preceded by a Patch of the host domain at `path` (or a place
  // that holds it) with the Answer's revision.
  void expect_patched_before_answer(std::uint64_t id, const std::string& name, bm::Value args,
                                    const std::string& path) {
    const std::size_t sent_at = viewer_->got.size();
    ASSERT_TRUE(viewer_->viewer.send_model("model.commands", bm::ModelRecord::Command{id, name, std::move(args), {}}));
    const auto answer = [&] {
      return find<bm::ModelRecord::Answer>("model.commands", sent_at, [&](const auto& a) { return a.id == id; });
    };
    ASSERT_TRUE(until([&] { return answer().first != nullptr; })) << seen();
    ASSERT_TRUE(answer().first->result.has_value()) << answer().first->result.error().code;
    const auto patch = find<bm::ModelRecord::Patch>("model.state", sent_at, [&](const bm::ModelRecord::Patch& p) {
      return p.domain == "host" && std::ranges::any_of(*p.ops, [&](const bm::PatchOp& op) {
               const std::string at = op.path().to_text();
               return at.empty() || path == at || path.starts_with(at + ".");
             });
    });
    ASSERT_NE(patch.first, nullptr) << seen();
    EXPECT_LT(patch.second, answer().second) << "the Patch comes before the Answer\n" << seen();
    EXPECT_EQ(answer().first->rev, patch.first->rev);
  }

  // Joins as the owner, opens hosting to everyone and copies a view link
  // through the model (as commands 1 and 2), as the owner's shell does;
  // `guest` becomes a second viewer's options, proving the link alone.
  void join_and_copy_link(ViewOptions& guest) {
    ASSERT_NO_FATAL_FAILURE(join());
    auto& v = viewer_->viewer;
    ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Domains>("model.state").first; })) << seen();
    const auto answer = [&](std::uint64_t id) {
      return find<bm::ModelRecord::Answer>("model.commands", 0, [id](const auto& a) { return a.id == id; }).first;
    };
    ASSERT_TRUE(v.send_model("model.commands", bm::ModelRecord::Command{
                                                   1, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value("everyone")}}), {}}));
    ASSERT_TRUE(until([&] { return answer(1) != nullptr; })) << seen();
    ASSERT_TRUE(v.send_model("model.commands", bm::ModelRecord::Command{2, "link.copy", bm::Value(bm::Map{}), {}}));
    ASSERT_TRUE(until([&] { return answer(2) != nullptr; })) << seen();
    ASSERT_TRUE(answer(2)->result.has_value()) << answer(2)->result.error().code;
    const auto address = answer(2)->result->get("address");
    ASSERT_TRUE(address.is_text()) << keys(*answer(2)->result);
    const std::string text = address.as_text();
    const auto slash = text.find("/v/");
    ASSERT_NE(slash, std::string::npos) << text;
    std::string token = text.substr(slash + 3);
    ASSERT_NE(token.find('#'), std::string::npos) << text;
    token[token.find('#')] = '.';
    guest = view_options(2);
    guest.auth = msp::Auth{msp::AuthLink{token}};
  }

  boost::asio::io_context io_;
  std::unique_ptr<ModelViewer> viewer_;
};

TEST_F(NativeProgramModel, TheViewerReadsTheHostDomainAndRunsCommandsOnIt) {
  ASSERT_NO_FATAL_FAILURE(join());

  // Three records tracks are configured: the model's both ways and in order,
  // facts towards the viewer, the latest only (as datagrams). The first record
  // on `model.state` names the domains the viewer may open.
  ASSERT_TRUE(until([&] {
    return viewer_->viewer.records_configs().size() == 3 && find<bm::ModelRecord::Domains>("model.state").first;
  })) << seen();
  for (const auto& name : kModelTracks) {
    ASSERT_TRUE(viewer_->viewer.records_configs().contains(name)) << name << "\n" << seen();
    const auto& config = viewer_->viewer.records_configs().at(name);
    EXPECT_EQ(config.track_class, msp::TrackClass::records) << name;
    const bool facts = name == "facts";
    EXPECT_EQ(config.reliability, facts ? msp::Reliability::lossy_latest : msp::Reliability::reliable_ordered) << name;
    EXPECT_EQ(config.direction, facts ? msp::Direction::host_to_client : msp::Direction::both) << name;
  }
  EXPECT_EQ(find<bm::ModelRecord::Domains>("model.state").second, viewer_->first_on("model.state")) << seen();
  const auto* domains = find<bm::ModelRecord::Domains>("model.state").first;
  const auto host = std::ranges::find(domains->domains, std::string("host"), &bm::DomainHeader::name);
  ASSERT_NE(host, domains->domains.end()) << seen();
  EXPECT_EQ(host->paths, std::vector<std::string>{""});
  EXPECT_NE(std::ranges::find(host->commands, std::string("hosting.set")), host->commands.end())
      << ::testing::PrintToString(host->commands);
  EXPECT_EQ(viewer_->viewer.stats().bad_record_streams, 0u);

  // Opening `host` whole brings its whole view (what it holds is the program's
  // rendering, not this test's concern).
  ASSERT_TRUE(viewer_->viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Snapshot>("model.state").first; })) << seen();
  const auto* snapshot = find<bm::ModelRecord::Snapshot>("model.state").first;
  EXPECT_EQ(snapshot->domain, "host");
  EXPECT_NE(snapshot->value->if_map(), nullptr);

  // A command the owner may run is answered with its result.
  bm::Map everyone{{"scope", bm::Value("everyone")}};
  ASSERT_TRUE(viewer_->viewer.send_model("model.commands",
                                         bm::ModelRecord::Command{1, "hosting.set", bm::Value(everyone), {}}));
  const auto answer_of = [&](std::uint64_t id) {
    return find<bm::ModelRecord::Answer>("model.commands", 0, [id](const auto& a) { return a.id == id; }).first;
  };
  ASSERT_TRUE(until([&] { return answer_of(1) != nullptr; })) << seen();
  ASSERT_TRUE(answer_of(1)->result.has_value()) << answer_of(1)->result.error().code << " " << seen();
  const bm::Value& changed = *answer_of(1)->result;
  ASSERT_NE(changed.if_map(), nullptr);
  EXPECT_EQ(changed.get("scope"), bm::Value("everyone")) << keys(changed);
  EXPECT_EQ(changed.get("cut"), bm::Value(bm::List{})) << keys(changed);  // nobody watched to be cut

  // Commands nobody declares are refused at revision 0: one outside the
  // owner's grant as not allowed (the grant is checked first), one the grant
  // allows as unknown.
  struct Refusal {
    std::uint64_t id;
    std::string name, code, param;
  };
  const std::vector<Refusal> refusals{{2, "nosuch.cmd", "not_allowed", "what"},
                                      {3, "hosting.nosuch", "unknown_command", "name"}};
  for (const auto& r : refusals) {
    ASSERT_TRUE(viewer_->viewer.send_model("model.commands",
                                           bm::ModelRecord::Command{r.id, r.name, bm::Value(bm::Map{}), {}}));
  }
  for (const auto& r : refusals) {
    ASSERT_TRUE(until([&] { return answer_of(r.id) != nullptr; })) << r.name << "\n" << seen();
    const auto* answer = answer_of(r.id);
    ASSERT_FALSE(answer->result.has_value()) << r.name;
    EXPECT_EQ(answer->result.error().code, r.code) << r.name;
    const auto& params = answer->result.error().params;
    ASSERT_TRUE(params.contains(r.param)) << r.name << ": " << keys(bm::Value(params));
    EXPECT_EQ(params.at(r.param), bm::Value(r.name)) << r.name;
    EXPECT_EQ(answer->rev, 0u) << r.name;
  }

  // The revisions facts follow, naming the `host` domain at the revision the
  // viewer holds at least.
  const auto revisions = [&] {
    return find<bm::ModelRecord::Fact>("facts", 0, [](const auto& f) { return f.kind == "model.revs"; }).first;
  };
  ASSERT_TRUE(until([&] { return revisions() != nullptr; })) << seen();
  const auto* revs = revisions();
  ASSERT_NE(revs->data.if_map(), nullptr) << keys(revs->data);
  ASSERT_TRUE(revs->data.as_map().contains("host")) << keys(revs->data);
  ASSERT_NE(revs->data.as_map().at("host").if_int(), nullptr);
  EXPECT_GE(static_cast<std::uint64_t>(revs->data.as_map().at("host").as_int()), snapshot->rev);
  EXPECT_EQ(viewer_->viewer.stats().bad_record_streams, 0u);
  EXPECT_EQ(viewer_->viewer.stats().unseal_failures, 0u);
}

// A viewer that leaves takes its participant with it, and the host goes on
// serving: the next viewer is told its domains first and gets the whole view
// when it opens, and nothing was lost or dropped on the way.
TEST_F(NativeProgramModel, AViewerThatLeavesMakesWayForTheNext) {
  ASSERT_NO_FATAL_FAILURE(join());
  const auto opens_host = [&](ModelViewer& v) {
    EXPECT_TRUE(v.until(io_, [&] { return v.find<bm::ModelRecord::Domains>("model.state").first; }))
        << v.seen() << "\n" << printed();
    EXPECT_EQ(v.find<bm::ModelRecord::Domains>("model.state").second, v.first_on("model.state")) << v.seen();
    EXPECT_TRUE(v.viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
    EXPECT_TRUE(v.until(io_, [&] { return v.find<bm::ModelRecord::Snapshot>("model.state").first; }))
        << v.seen() << "\n" << printed();
  };
  ASSERT_NO_FATAL_FAILURE(opens_host(*viewer_));
  ASSERT_FALSE(HasFailure());

  viewer_->viewer.close(0);
  ASSERT_TRUE(turn_until(nullptr, io_, {&viewer_->viewer}, [&] { return viewer_->viewer.closed().has_value(); },
                         kNativeProgramModelLimit));
  ModelViewer next(io_, view_options(1));
  ASSERT_NO_FATAL_FAILURE(opens_host(next));
  EXPECT_EQ(next.viewer.stats().bad_record_streams, 0u);
  EXPECT_EQ(printed().find(" WARN "), std::string::npos) << printed();
  EXPECT_EQ(printed().find(" ERROR "), std::string::npos) << printed();
}

// A participant lives while one of its model tracks does: with `model.state`
// given up its commands are still answered; with both given up and taken
// again the viewer is a new participant, on new tracks, told its domains
// afresh before anything else.
TEST_F(NativeProgramModel, ModelTracksGivenUpAndTakenAgainStartAfresh) {
  ASSERT_NO_FATAL_FAILURE(join());
  auto& v = viewer_->viewer;
  ASSERT_TRUE(until([&] {
    return v.records_configs().size() == 3 && find<bm::ModelRecord::Domains>("model.state").first;
  })) << seen();
  const auto old_state = v.records_configs().at("model.state").id;
  const auto old_commands = v.records_configs().at("model.commands").id;
  const auto answered = [&](std::uint64_t id) {
    return find<bm::ModelRecord::Answer>("model.commands", 0, [id](const auto& a) { return a.id == id; }).first;
  };
  const bm::Value everyone(bm::Map{{"scope", bm::Value("everyone")}});

  v.unsubscribe("model.state");
  ASSERT_TRUE(until([&] { return !v.records_configs().contains("model.state"); })) << seen();
  ASSERT_TRUE(v.send_model("model.commands", bm::ModelRecord::Command{1, "hosting.set", everyone, {}}));
  ASSERT_TRUE(until([&] { return answered(1) != nullptr; })) << seen();

  v.unsubscribe("model.commands");
  ASSERT_TRUE(until([&] { return !v.records_configs().contains("model.commands"); })) << seen();
  viewer_->got.clear();
  viewer_->next_sequence.clear();
  v.subscribe("model.state");
  v.subscribe("model.commands");
  ASSERT_TRUE(until([&] {
    return v.records_configs().contains("model.state") && v.records_configs().contains("model.commands") &&
           find<bm::ModelRecord::Domains>("model.state").first;
  })) << seen();
  EXPECT_NE(v.records_configs().at("model.state").id, old_state);
  EXPECT_NE(v.records_configs().at("model.commands").id, old_commands);
  EXPECT_EQ(find<bm::ModelRecord::Domains>("model.state").second, viewer_->first_on("model.state")) << seen();
  ASSERT_TRUE(v.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
  ASSERT_TRUE(v.send_model("model.commands", bm::ModelRecord::Command{2, "hosting.set", everyone, {}}));
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Snapshot>("model.state").first && answered(2); })) << seen();
  EXPECT_EQ(v.records_configs().size(), 3u) << seen();
  EXPECT_EQ(v.stats().bad_record_streams, 0u);
  EXPECT_EQ(printed().find(" WARN "), std::string::npos) << printed();
}


// The `host` domain is the program's own state rendered: this computer's
// platform and version, the fixture's picture shared live, the settings'
// limits. A change is published before it is answered: the Patch of
// `hosting.scope` comes first, and the Answer carries that Patch's revision.
TEST_F(NativeProgramModel, TheHostDomainShowsTheProgramsStateAndAChangeIsPatchedBeforeItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(join_and_open_host());

  // The view as a viewer's replica holds it, through every Snapshot and Patch.
  bm::Replica replica;
  std::size_t applied = 0;
  const auto host = [&] { return viewer_->follow(replica, applied, "host"); };
  const auto at = [](const std::optional<bm::Value>& root, std::initializer_list<std::string_view> path) {
    const bm::Value* value = root ? &*root : nullptr;
    for (const auto key : path) {
      if (value == nullptr || value->if_map() == nullptr) return std::optional<bm::Value>();
      const auto& map = value->as_map();
      const auto it = map.find(key);
      value = it == map.end() ? nullptr : &it->second;
    }
    return value == nullptr ? std::optional<bm::Value>() : std::optional<bm::Value>(*value);
  };
  // The pump writes the share's state once the picture runs.
  ASSERT_TRUE(until([&] { return at(host(), {"share", "state"}) == bm::Value("live"); }))
      << (host() ? keys(*host()) : "no host") << "\n" << seen();
  const auto root = host();
  EXPECT_EQ(at(root, {"computer", "platform"}), bm::Value("linux"));
  EXPECT_EQ(at(root, {"computer", "version"}), bm::Value("0.3.8"));
  ASSERT_TRUE(at(root, {"share", "source"}).has_value()) << keys(*at(root, {"share"}));
  EXPECT_NE(at(root, {"share", "source"})->if_map(), nullptr);
  ASSERT_TRUE(at(root, {"settings", "limits", "best_picture_fps"}).has_value()) << keys(*at(root, {"settings"}));
  const auto before = at(root, {"hosting", "scope"});
  ASSERT_TRUE(before.has_value());

  // What the host serves has the catalogue's shape, and its header is the
  // catalogue's: version 2, every path this program never fills absent, and
  // beyond those only the parts of abilities this computer lacks.
  const auto spec = bm::schema::host_domain();
  const auto conforms = bm::schema::conforms(bm::schema::catalogue(), spec.root, *root);
  EXPECT_TRUE(conforms.has_value()) << (conforms ? "" : conforms.error());
  const auto* domains = find<bm::ModelRecord::Domains>("model.state").first;
  const auto header = std::ranges::find(domains->domains, std::string("host"), &bm::DomainHeader::name);
  ASSERT_NE(header, domains->domains.end());
  EXPECT_EQ(header->version, spec.version);
  EXPECT_EQ(header->version, 2u);
  ASSERT_GE(header->absent.size(), spec.always_absent.size());
  EXPECT_EQ(spec.always_absent.size(), 10u);
  for (std::size_t i = 0; i < spec.always_absent.size(); ++i) {
    EXPECT_EQ(header->absent[i], spec.always_absent[i].to_text()) << i;
  }
  for (std::size_t i = spec.always_absent.size(); i < header->absent.size(); ++i) {
    const bool of_an_ability = std::ranges::any_of(spec.abilities, [&](const bm::schema::AbilitySpec& a) {
      return std::ranges::any_of(a.paths, [&](const bm::Path& p) { return p.to_text() == header->absent[i]; });
    });
    EXPECT_TRUE(of_an_ability) << header->absent[i];
  }

  const std::string next = *before == bm::Value("everyone") ? "only_me" : "everyone";
  ASSERT_NO_FATAL_FAILURE(
      expect_patched_before_answer(7, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value(next)}}), "hosting.scope"));
  EXPECT_EQ(at(host(), {"hosting", "scope"}), bm::Value(next));
}

// Rewind switched on through the model: the host's rewind part is patched
// before the command's answer, and the program starts keeping.
TEST_F(NativeProgramModel, RewindSwitchedOnIsPatchedBeforeItsAnswerAndKeepingStarts) {
  ASSERT_NO_FATAL_FAILURE(join_and_open_host());
  bm::Replica replica;
  std::size_t applied = 0;
  const auto rewind_on = [&]() -> std::optional<bm::Value> {
    const auto root = viewer_->follow(replica, applied, "host");
    if (!root) return std::nullopt;
    const bm::Value& on = root->get("rewind").get("on");
    return on.is_null() ? std::nullopt : std::optional<bm::Value>(on);
  };
  ASSERT_TRUE(until([&] { return rewind_on().has_value(); })) << seen();
  ASSERT_EQ(rewind_on(), bm::Value(false));

  ASSERT_NO_FATAL_FAILURE(
      expect_patched_before_answer(9, "rewind.set", bm::Value(bm::Map{{"on", bm::Value(true)}}), "rewind.on"));
  EXPECT_EQ(rewind_on(), bm::Value(true));
  EXPECT_TRUE(until([&] { return printed().find("keeping track=video.") != std::string::npos; })) << printed();
}

// The owner's settings: the guests' defaults come from the settings file (the
// host once had none in its state, and answered every `settings.set`, whatever
// its setting, with "absent"), and a change is shown, answered and kept.
TEST_F(NativeProgramModel, TheOwnersSettingsStartAsStoredAndAChangeIsShownAnsweredAndKept) {
  store::Stored stored;
  stored.bandwidth_kbps = 6000;
  stored.best_picture = store::StoredSize{1280, 720};
  write_settings(stored);
  ASSERT_NO_FATAL_FAILURE(join_and_open_host());
  bm::Replica replica;
  std::size_t applied = 0;
  std::optional<bm::Value> root;
  const auto defaults = [&]() -> const bm::Value* {
    root = viewer_->follow(replica, applied, "host");
    if (!root || !root->get("defaults").is_map()) return nullptr;
    return &root->get("defaults");
  };
  ASSERT_TRUE(until([&] { return defaults() != nullptr; })) << seen();
  EXPECT_EQ(defaults()->get("bandwidth_kbps"), bm::Value(std::int64_t{6000}));
  EXPECT_EQ(defaults()->get("best_picture").get("width"), bm::Value(std::int64_t{1280}));

  const auto setting = [](bm::Map s) { return bm::Value(bm::Map{{"setting", bm::Value(std::move(s))}}); };
  ASSERT_NO_FATAL_FAILURE(expect_patched_before_answer(
      3, "settings.set", setting({{"kind", bm::Value("name")}, {"value", bm::Value("The den")}}), "computer.name"));
  ASSERT_NO_FATAL_FAILURE(expect_patched_before_answer(
      4, "settings.set", setting({{"kind", bm::Value("bandwidth_per_person")}, {"kbps", bm::Value(std::int64_t{9000})}}),
      "defaults.bandwidth_kbps"));
  ASSERT_TRUE(until([&] { return defaults() && defaults()->get("bandwidth_kbps") == bm::Value(std::int64_t{9000}); })) << seen();
  EXPECT_EQ(root->get("computer").get("name"), bm::Value("The den"));
  const std::string kept = entry_test::slurp(root_ / "data" / store::settings_file_name);
  EXPECT_NE(kept.find("The den"), std::string::npos) << kept;
  EXPECT_NE(kept.find("9000"), std::string::npos) << kept;
}

// The snapshot holds the program's parts: the people and links tables, the rewind and
// clips parts with what is held, and the platform's permissions in its report's states.
TEST_F(NativeProgramModel, TheHostSnapshotHoldsTheProgramsParts) {
  ASSERT_NO_FATAL_FAILURE(join_and_open_host());
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Snapshot>("model.state").first; })) << seen();
  const bm::Value root = *find<bm::ModelRecord::Snapshot>("model.state").first->value;
  ASSERT_NE(root.if_map(), nullptr);
  EXPECT_TRUE(root.get("links").get("old").is_rows()) << keys(root);
  EXPECT_TRUE(root.get("people").is_rows()) << keys(root);
  EXPECT_TRUE(root.get("recently_removed").is_rows()) << keys(root);
  ASSERT_TRUE(root.get("rewind").is_map()) << keys(root);
  EXPECT_NE(root.get("rewind").get("held_s").if_int(), nullptr) << keys(root.get("rewind"));
  EXPECT_NE(root.get("rewind").get("on").if_bool(), nullptr) << keys(root.get("rewind"));
  ASSERT_TRUE(root.get("clips").is_map()) << keys(root);
  EXPECT_NE(root.get("clips").get("held_s").if_int(), nullptr) << keys(root.get("clips"));
  ASSERT_TRUE(root.get("permissions").get("items").is_rows()) << keys(root);
  // The X11 report: screen recording and accessibility required, allowed when the
  // display (and its input extension) answers and grantable before anyone asked;
  // nothing gates sound or the microphone.
  std::string items;
  for (const auto& row : root.get("permissions").get("items").as_rows()) {
    const std::string state = row.value.get("state").as_text();
    const bool required = row.value.get("required") == bm::Value(true);
    items += row.id + (required ? ":required" : ":optional") + " ";
    if (required) {
      EXPECT_TRUE(state == "allowed" || state == "grantable") << row.id << " " << state;
    } else {
      EXPECT_EQ(state, "allowed") << row.id;
    }
  }
  EXPECT_EQ(items, "screen_recording:required accessibility:required system_audio:optional microphone:optional ");
  EXPECT_FALSE(root.as_map().contains("server")) << "kept absent on this build";
}

// A person's note about a problem goes to the host's service at once, alone,
// and the command is answered by what the service said.
TEST_F(NativeProgramModel, AnAskedReportGoesToTheServiceAndIsAnsweredByItsReply) {
  reports_test::ReportService service;
  ASSERT_NO_FATAL_FAILURE(join({"--server", service.base()}));
  auto& v = viewer_->viewer;
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Domains>("model.state").first; })) << seen();
  const auto answer = [&](std::uint64_t id) {
    return find<bm::ModelRecord::Answer>("model.commands", 0, [id](const auto& a) { return a.id == id; }).first;
  };
  ASSERT_TRUE(v.send_model("model.commands",
                           bm::ModelRecord::Command{1, "computer.report",
                                                    bm::Value(bm::Map{{"note", bm::Value("  the picture froze \n")}}),
                                                    {}}));
  // Every request the service read, for a failure's message.
  const auto requests_seen = [&] {
    std::string text;
    for (const auto& r : service.requests()) text += r.method + " " + r.path + " " + r.body.substr(0, 300) + "\n";
    return text;
  };
  ASSERT_TRUE(until([&] { return answer(1) != nullptr; })) << seen();
  ASSERT_TRUE(answer(1)->result.has_value()) << answer(1)->result.error().code << "\n"
                                             << requests_seen() << printed();
  ASSERT_EQ(service.requests().size(), 1u) << requests_seen() << printed();
  const auto request = service.requests()[0];
  EXPECT_EQ(request.path, "/api/v2/reports");
  EXPECT_FALSE(request.has_header("Authorization"));
  const auto report = request.json().at("reports").at(0);
  EXPECT_EQ(report.at("note"), "the picture froze");
  EXPECT_EQ(report.at("kind"), "asked");
  EXPECT_EQ(report.at("program"), "host");
  EXPECT_EQ(printed().find("the picture froze"), std::string::npos) << "the note is not logged";

  service.script({reports_test::Reply{429, ""}});
  ASSERT_TRUE(v.send_model("model.commands",
                           bm::ModelRecord::Command{2, "computer.report",
                                                    bm::Value(bm::Map{{"note", bm::Value("again")}}), {}}));
  ASSERT_TRUE(until([&] { return answer(2) != nullptr; })) << seen();
  ASSERT_FALSE(answer(2)->result.has_value()) << requests_seen() << printed();
  EXPECT_EQ(answer(2)->result.error().code, "rate_limited") << requests_seen() << printed();
}

// The owner copies a view link through the model, and the link admits a
// viewer that has nothing else: the link the command made is the gate's.
TEST_F(NativeProgramModel, ALinkCopiedThroughTheModelAdmitsAViewer) {
  ViewOptions options;
  ASSERT_NO_FATAL_FAILURE(join_and_copy_link(options));
  auto& v = viewer_->viewer;
  const std::string token = std::get<msp::AuthLink>(options.auth.value).token;
  ViewClient visitor(io_, std::move(options));
  ASSERT_TRUE(turn_until(nullptr, io_, {&visitor, &v},
                         [&] { return visitor.phase() == ViewClient::Phase::viewing || visitor.closed().has_value(); },
                         kNativeProgramModelLimit))
      << ::testing::PrintToString(visitor.seen());
  EXPECT_EQ(visitor.phase(), ViewClient::Phase::viewing) << ::testing::PrintToString(visitor.seen()) << printed();
  EXPECT_EQ(printed().find(token.substr(token.rfind('.') + 1)), std::string::npos) << "the link's secret is not logged";

  // The share's "receiving" fact: true while the visitor takes the picture
  // (the owner's viewer takes the model tracks only), false once it is gone.
  ASSERT_TRUE(v.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
  bm::Replica replica;
  std::size_t applied = 0;
  const auto receiving = [&] {
    const auto host = viewer_->follow(replica, applied, "host");
    if (!host || host->if_map() == nullptr) return bm::Value();
    const bm::Value share = host->get("share");
    return share.if_map() == nullptr ? bm::Value() : share.get("receiving");
  };
  EXPECT_TRUE(until([&] {
    visitor.step();
    return receiving() == bm::Value(true);
  })) << "receiving " << ::testing::PrintToString(receiving().is_bool());
  visitor.close(0);
  EXPECT_TRUE(until([&] {
    visitor.step();
    return receiving() == bm::Value(false);
  }));
}


// The owner lowers the guests' best picture while a guest watches, then
// raises it again: the track the guest watches is configured again at each
// size within a moment of the command's answer.
TEST_F(NativeProgramModel, TheGuestsBestPictureResizesAWatchingGuestsPictureAndBack) {
  ViewOptions options;
  ASSERT_NO_FATAL_FAILURE(join_and_copy_link(options));
  auto& v = viewer_->viewer;
  options.track = "video.guests";
  ViewClient guest(io_, std::move(options));
  const auto size = [&]() -> std::pair<std::uint32_t, std::uint32_t> {
    while (guest.take_unit()) {
    }
    if (!guest.config() || !guest.config()->video) return {0, 0};
    return {guest.config()->video->width, guest.config()->video->height};
  };
  ASSERT_TRUE(until([&] {
    guest.step();
    return size().first != 0 || guest.closed();
  })) << ::testing::PrintToString(guest.seen()) << printed();
  const auto full = size();
  ASSERT_GT(full.first, 1280u) << "the fixture picture is larger than the sizes asked for";
  const std::string track = guest.config()->track;

  struct Case {
    std::optional<std::pair<std::int64_t, std::int64_t>> best;  // none: full size
    std::pair<std::uint32_t, std::uint32_t> expected;
  };
  const Case cases[] = {{std::pair{1280, 720}, {1280, 720}}, {std::pair{960, 540}, {960, 540}}, {std::nullopt, full}};
  std::uint64_t id = 3;
  for (const Case& c : cases) {
    const std::string asked = c.best ? std::to_string(c.best->first) + "x" + std::to_string(c.best->second) : "full";
    bm::Map setting{{"kind", bm::Value("best_picture")}};
    if (c.best) {
      setting.insert_or_assign("size", bm::Value(bm::Map{{"width", bm::Value(c.best->first)},
                                                         {"height", bm::Value(c.best->second)}}));
    }
    const std::size_t sent_at = viewer_->got.size();
    const std::uint64_t command = id++;
    ASSERT_TRUE(v.send_model("model.commands",
                             bm::ModelRecord::Command{command, "settings.set",
                                                      bm::Value(bm::Map{{"setting", bm::Value(std::move(setting))}}), {}}));
    const auto answer = [&] {
      return find<bm::ModelRecord::Answer>("model.commands", sent_at, [&](const auto& a) { return a.id == command; })
          .first;
    };
    ASSERT_TRUE(until([&] {
      guest.step();
      return answer() != nullptr;
    })) << seen();
    ASSERT_TRUE(answer()->result.has_value()) << asked << ": " << answer()->result.error().code;
    // "Within a moment": the model viewer's records wait in its client meanwhile.
    EXPECT_TRUE(turn_until(nullptr, io_, {&guest, &v}, [&] { return size() == c.expected || guest.closed(); },
                           std::chrono::seconds(5)))
        << asked << ": the guest's picture stayed " << size().first << "x" << size().second << "\n"
        << ::testing::PrintToString(guest.seen()) << printed();
    EXPECT_EQ(guest.config()->track, track) << asked << ": the same track, at another size";
  }
}

// A durable moment outlives the host: rewind switched on and never announced
// makes the host tell the owner "rewind.first_on", kept in the owner's inbox
// file; after a restart the owner is told it again; once acknowledged the file
// says so and the next start tells nothing.
TEST_F(NativeProgramModel, ADurableMomentIsKeptInTheOwnersInboxFileUntilAcknowledged) {
  const auto data = root_ / "data";
  store::Stored stored;
  stored.rewind = store::StoredRewind{};
  stored.rewind->on = true;
  write_settings(stored);
  const auto inbox_lines = [&] {
    std::ifstream in(data / "inbox" / "owner.inbox", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto told = [&] {
    return find<bm::ModelRecord::Moment>("model.state", 0,
                                         [](const auto& m) { return m.kind == "rewind.first_on"; }).first;
  };
  const auto restart = [&] {
    viewer_.reset();
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    ASSERT_EQ(host_->wait(kNativeProgramModelLimit), 0) << printed();
    ASSERT_NO_FATAL_FAILURE(join());
  };

  ASSERT_NO_FATAL_FAILURE(join());
  ASSERT_TRUE(until([&] { return told() != nullptr; })) << seen();
  EXPECT_TRUE(told()->durable);
  const std::string id = told()->id;
  auto lines = inbox_lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with(R"({"seq":)"); }))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
    return l.starts_with(R"({"append":{)") && l.find(R"("id":")" + id + "\"") != std::string::npos &&
           l.find(R"("kind":"rewind.first_on")") != std::string::npos;
  })) << ::testing::PrintToString(lines);

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(until([&] { return told() != nullptr; })) << "told again after the restart\n" << seen();
  EXPECT_EQ(told()->id, id);
  ASSERT_TRUE(viewer_->viewer.send_model("model.state", bm::ModelRecord::Ack{id}));
  ASSERT_TRUE(until([&] {
    lines = inbox_lines();
    return std::ranges::find(lines, R"({"ack":")" + id + "\"}") != lines.end();
  })) << ::testing::PrintToString(inbox_lines()) << "\n" << seen();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Domains>("model.state").first; })) << seen();
  ASSERT_TRUE(viewer_->viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Snapshot>("model.state").first; })) << seen();
  EXPECT_EQ(told(), nullptr) << "acknowledged: not told again\n" << seen();
}


// The `device` domain of the real program: the start takes the files of the data
// folder (a signed-out record is read once and deleted, a malformed watching
// file is warned of once), and the Player's codec list is followed while the
// host runs.
TEST_F(NativeProgramModel, TheDeviceDomainTakesTheDataFolderAndFollowsThePlayersCodecs) {
  const auto data = root_ / "data";
  const auto player = root_ / "player";
  entry_test::fs::create_directories(data);
  entry_test::fs::create_directories(player);
  const auto put = [](const entry_test::fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  put(data / "signed-out.json", R"({"account":null,"why":"expired"})");
  put(data / "watching.json", R"({"show_stats":true,"codec":"h264","codec":"hevc"})");
  put(player / "decoders.json", R"({"codecs":["h264"]})");
  ASSERT_NO_FATAL_FAILURE(join());
  EXPECT_FALSE(entry_test::fs::exists(data / "signed-out.json"));
  const std::string log = entry_test::slurp(data / "host.log");
  const std::string warning = "watching.json could not be read (duplicate key `codec`): the defaults";
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;

  auto& v = viewer_->viewer;
  ASSERT_TRUE(until([&] { return find<bm::ModelRecord::Domains>("model.state").first; })) << seen();
  ASSERT_TRUE(v.send_model("model.state", bm::ModelRecord::Open{"device", {""}, {}, {}, false}));
  bm::Replica replica;
  std::size_t applied = 0;
  const auto device = [&] { return viewer_->follow(replica, applied, "device"); };
  const auto codecs = [&]() -> std::optional<bm::Value> {
    const auto root = device();
    if (!root || !root->if_map() || !root->as_map().contains("can_show")) return std::nullopt;
    return root->as_map().at("can_show").as_map().at("codecs");
  };
  ASSERT_TRUE(until([&] { return codecs().has_value(); })) << seen();
  const auto root = *device();
  const auto conforms = bm::schema::conforms(bm::schema::catalogue(), "DeviceRoot", root);
  EXPECT_TRUE(conforms.has_value()) << (conforms ? "" : conforms.error());
  // The signed-out record shows in this run, and the defaults after the warning.
  EXPECT_EQ(keys(root), "can_show player_installed sign_in watching ");
  if (root.as_map().contains("sign_in")) {
    const auto& sign_in = root.as_map().at("sign_in").as_map();
    EXPECT_EQ(sign_in.at("lost"), bm::Value("expired"));
    EXPECT_FALSE(sign_in.contains("lost_account"));
    EXPECT_FALSE(sign_in.contains("account"));
  }
  EXPECT_EQ(root.as_map().at("watching").as_map().at("show_stats"), bm::Value(false));
  EXPECT_EQ(codecs(), bm::Value(bm::List{bm::Value("h264")}));

  // The Player starts again with more codecs: within one interval of the watch.
  put(player / "decoders.json", R"({"codecs":["hevc","h264"]})");
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(until([&] { return codecs() == bm::Value(bm::List{bm::Value("hevc"), bm::Value("h264")}); }))
      << seen();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(15));

  // The owner's watching choices: answered Done, patched into the domain and
  // written where the shell reads them; a codec the Player cannot show is refused.
  const auto answer = [&](std::uint64_t id) {
    return find<bm::ModelRecord::Answer>("model.commands", 0, [id](const auto& a) { return a.id == id; }).first;
  };
  ASSERT_TRUE(v.send_model("model.commands",
                           bm::ModelRecord::Command{1, "watching.set",
                                                    bm::Value(bm::Map{{"codec", bm::Value("hevc")},
                                                                      {"show_stats", bm::Value(true)}}),
                                                    {}}));
  ASSERT_TRUE(until([&] { return answer(1) != nullptr; })) << seen();
  ASSERT_TRUE(answer(1)->result.has_value()) << answer(1)->result.error().code;
  EXPECT_EQ(*answer(1)->result, bm::Value(bm::Map{}));
  const auto watching = [&]() { return device()->as_map().at("watching"); };
  ASSERT_TRUE(until([&] { return watching().get("codec") == bm::Value("hevc"); })) << seen();
  EXPECT_EQ(watching().get("show_stats"), bm::Value(true));
  const auto written = entry_test::slurp(data / "watching.json");
  EXPECT_NE(written.find("\"codec\": \"hevc\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"show_stats\": true"), std::string::npos) << written;

  ASSERT_TRUE(v.send_model("model.commands",
                           bm::ModelRecord::Command{2, "watching.set", bm::Value(bm::Map{{"codec", bm::Value("av1")}}),
                                                    {}}));
  ASSERT_TRUE(until([&] { return answer(2) != nullptr; })) << seen();
  ASSERT_FALSE(answer(2)->result.has_value());
  EXPECT_EQ(answer(2)->result.error(),
            (bm::CommandError{"out_of_range", bm::Map{{"field", bm::Value("codec")}}}));
}

}  // namespace
}  // namespace brindlet_app_host::test_support
