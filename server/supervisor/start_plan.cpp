#include "server/supervisor/start_plan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "challenge.h"
#include "deployment_files/files.h"
#include "fano/fano.h"
#include "server/slot/policy.h"
#include "server/spawner/bubblewrap.h"
#include "server/supervisor/addresses.h"
#include "server/supervisor/flag_watch.h"

namespace server {
namespace {

using asio::ip::tcp;

// Descriptors the listener keeps for itself besides connections: the log,
// the listening sockets, its sockets to the others, and three for every
// sandbox lent to it (the challenge's pipes).
constexpr rlim_t kListenerOwn = 64;
constexpr rlim_t kListenerPerSandbox = 3;
// Descriptors the spawner holds (it has the same limit): its loop, its
// socket to the listener and those of a slot being started, and six for
// every slot (server/spawner/slot.cpp): the pidfd of its bubblewrap, its
// socket to the slot's init, the init's error pipe, and the three pipe
// ends of the challenge it keeps ready; and three more for a grant that
// waits in its queue of tells while the listener is slow to read
// (server/spawner/tells.h: duplicates of those pipe ends).
constexpr rlim_t kSpawnerOwn = 64;
constexpr rlim_t kSpawnerPerSandbox = 9;

// A listening socket, as a descriptor; an IPv6 one for IPv6 only, so that
// IPv4 peers never show up as mapped addresses all in one /64.
int listen_on(const tcp::endpoint& endpoint, int backlog) {
    asio::io_context scratch;
    tcp::acceptor acceptor(scratch);
    asio::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(backlog, error);
    if (error) {
        std::string where = endpoint.address().to_string();
        if (endpoint.address().is_v6()) where = "[" + where + "]";
        const std::string low_port =
            error == asio::error::access_denied
                ? " (ports below net.ipv4.ip_unprivileged_port_start need root or "
                  "CAP_NET_BIND_SERVICE)"
                : "";
        throw StartError("cannot listen on " + where + ":" + std::to_string(endpoint.port()) +
                         ": " + error.message() + low_port);
    }
    return acceptor.release();
}

// Raises the open-files limit to its hard limit; returns what it is now.
rlim_t raise_open_files() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

void take_accounts(const Settings& settings, StartPlan& plan) {
    if (plan.without_root) {
        plan.sandboxes = supervisor::starting_account(settings.user, settings.listener_user);
        plan.listener = plan.sandboxes;
    } else {
        plan.sandboxes = supervisor::sandbox_account(settings.user);
        plan.listener = supervisor::listener_account(settings.listener_user, plan.sandboxes);
    }
}

// The addresses were read by the same rules when the options were.
void bind_addresses(const Settings& settings, ListenerStart& start) {
    std::string why;
    for (const std::string& address : settings.binds) {
        const auto parsed = parse_address(address, why);
        if (!parsed) throw StartError(why);
        start.sockets.push_back(
            {listen_on({*parsed, static_cast<unsigned short>(settings.port)}, settings.backlog),
             Entry::players});
    }
    if (!settings.probe_bind.empty()) {
        const auto probe = parse_probe_endpoint(settings.probe_bind, why);
        if (!probe) throw StartError(why);
        start.sockets.push_back({listen_on(*probe, settings.backlog), Entry::probe});
    }
    if (!settings.metrics_bind.empty()) {
        const auto metrics = parse_endpoint(settings.metrics_bind, why);
        if (!metrics) throw StartError(why);
        start.metrics = listen_on(*metrics, 64);
    }
}

// Both the listener and the spawner live within the open-files limit;
// what the listener does not keep for itself is its connections'.
void budget_descriptors(const Settings& settings, ListenerStart& start) {
    const rlim_t open_files = raise_open_files();
    const rlim_t reserved = kListenerOwn + kListenerPerSandbox * settings.sandboxes.most;
    const rlim_t spawner_holds = kSpawnerOwn + kSpawnerPerSandbox * settings.sandboxes.most;
    if (open_files <= std::max(reserved, spawner_holds)) {
        throw StartError("the open-files limit (" + std::to_string(open_files) +
                         ") leaves no room for connections and " +
                         std::to_string(settings.sandboxes.most) +
                         " sandboxes; raise it or lower --max-sandboxes");
    }
    start.open_files = open_files;
    start.max_connections = std::min<std::size_t>(settings.max_connections, open_files - reserved);
}

// The passage's message, for the listener to judge once before it serves.
std::string check_message(const Settings& settings, const ServedCopies& copies) {
    if (settings.check_passage.empty()) return "";
    const deployment::Passage passage =
        deployment::read_passage(read_start_file(settings.check_passage));
    if (!passage.problem.empty()) {
        throw StartError("the passage in " + settings.check_passage + " " + passage.problem);
    }
    return Fano(read_start_file(copies.corpus())).Encode(passage.text);
}

spawner::ChallengeLimits challenge_limits(const Settings& settings) {
    return {settings.cpu_seconds, settings.memory_bytes, settings.open_files};
}

spawner::Settings spawner_settings(const Settings& settings, const StartPlan& plan) {
    std::string error;
    const auto slot_filter = slot::slot_program(error);
    if (!slot_filter) throw StartError(error);
    const auto challenge_filter = slot::challenge_program(error);
    if (!challenge_filter) throw StartError(error);
    spawner::Settings made;
    spawner::SlotPlan& slot = made.plan;
    slot.argv =
        spawner::bubblewrap_command(plan.copies->slot_paths(settings), challenge_limits(settings));
    slot.slot_filter = *slot_filter;
    slot.challenge_filter = *challenge_filter;
    // Three processes a slot (bubblewrap, the init, the challenge), one
    // more while bubblewrap sets up, and the spawner and the watchdog;
    // slots that just ended still count while the kernel tears them down.
    // Started without root, the cap counts every process of the starting
    // user's too: those it runs at start are added.
    slot.processes =
        static_cast<unsigned>(4 * settings.sandboxes.most + 16 +
                              (plan.without_root ? supervisor::processes_of(getuid()) : 0));
    slot.prompt_timeout = settings.start_timeout;
    spawner::Pool::Limits& limits = made.limits;
    limits.warm = settings.sandboxes.warm;
    limits.most = settings.sandboxes.most;
    limits.messages_per_slot = settings.fresh_namespaces ? 1 : settings.slot_messages;
    limits.slot_lifetime = std::chrono::seconds(settings.slot_seconds);
    return made;
}

}  // namespace

std::string read_start_file(const std::string& path) {
    const deployment::Read file = deployment::read_file(path);
    if (!file.problem.empty()) throw StartError("cannot read " + path + ": " + file.problem);
    return std::string(file.bytes.view());
}

StartPlan plan_start(const Settings& settings) {
    StartPlan plan;
    plan.without_root = supervisor::without_root();
    take_accounts(settings, plan);
    const FlagFile flag = read_flag_file(settings.flag);
    if (!flag.problem.empty()) throw StartError(flag.problem);
    plan.flag = flag.bytes;
    ListenerStart& start = plan.listener_start;
    bind_addresses(settings, start);
    budget_descriptors(settings, start);

    const Ownership owner = plan.without_root ? Ownership{geteuid(), getegid(), false}
                                              : Ownership{0, plan.sandboxes.gid, true};
    plan.copies.emplace(settings, owner, plan.flag);
    if (!supervisor::reaches(plan.sandboxes, plan.copies->corpus())) {
        throw StartError("the user " + supervisor::account_name(settings.user) + " cannot reach " +
                         plan.copies->path() +
                         "; give --runtime-parent (or TMPDIR) a directory it may enter");
    }
    start.check_message = check_message(settings, *plan.copies);
    start.flag = plan.flag;
    start.confinement = {plan.listener.uid, plan.listener.gid};
    start.sandbox_user = supervisor::account_name(settings.user);
    start.user_namespaces_capped = spawner::can_disable_user_namespaces();
    plan.spawner = spawner_settings(settings, plan);
    return plan;
}

void read_ticket_keys(const Settings& settings, ListenerStart& start) {
    if (!settings.team_key.empty()) {
        teams::LoadedKey loaded = teams::load_key(settings.team_key);
        if (!loaded.key) throw StartError(loaded.problem);
        start.team_key = std::move(loaded.key);
    }
    if (!settings.gzctf_key.empty()) {
        const teams::LoadedGzctfKey loaded = teams::load_gzctf_key(settings.gzctf_key);
        if (!loaded.key) throw StartError(loaded.problem);
        start.gzctf_key = loaded.key;
    }
}

std::vector<std::string> sandbox_command(const Settings& settings) {
    const spawner::SlotPaths paths{init_binary(settings), settings.binary, settings.dir,
                                   settings.dynamic};
    return spawner::bubblewrap_command(paths, challenge_limits(settings));
}

}  // namespace server
