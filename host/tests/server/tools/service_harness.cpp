// Test-only entry to the service commands: the same command line as
// vantry-server, with the system tools, paths and account taken from a test
// configuration instead of the compiled-in ones.
//
//   service_harness CONFIG.json service <command> [options]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/cli.hpp"
#include "server/launchd/service_cmd.hpp"

using namespace vantry_server;

namespace {

// The platform's hooks are set to plain functions, which carry no values of their own. What they
// return therefore sits in these globals, filled from the configuration before the command runs.
std::optional<Account> g_account;
std::optional<Account> config_account() { return g_account; }
// Knows the configured account and no other. If the configuration has none, no name is found.
std::optional<Account> config_lookup(std::string_view name) {
    if (g_account && g_account->name == name) return g_account;
    return std::nullopt;
}
std::vector<std::string> g_lan;
std::vector<std::string> config_lan() { return g_lan; }
unsigned g_euid = 0;
unsigned config_euid() { return g_euid; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: service_harness CONFIG.json service <command> [options]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    // Parsing is set not to throw. A file that cannot be opened reads as empty input, which is not
    // valid JSON, so it ends in the same message as a broken one.
    nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) {
        std::fprintf(stderr, "service_harness: cannot read %s\n", argv[1]);
        return 2;
    }
    // Starts from the built-in values; a key missing from the configuration leaves its value as it
    // is.
    launchd::ServicePlatform platform;
    platform.launchctl = config.value("launchctl", platform.launchctl.string());
    platform.plutil = config.value("plutil", platform.plutil.string());
    platform.fdesetup = config.value("fdesetup", platform.fdesetup.string());
    platform.socketfilterfw = config.value("socketfilterfw", platform.socketfilterfw.string());
    platform.property_list = config.value("propertyList", platform.property_list.string());
    platform.applications = config.value("applications", platform.applications.string());
    platform.probe_port = config.value("probePort", platform.probe_port);
    platform.owner_uid = config.value("ownerUid", platform.owner_uid);
    platform.owner_gid = config.value("ownerGid", platform.owner_gid);
    platform.mdns_host_name = config.value("mdnsHostName", platform.mdns_host_name);
    // The hook is replaced only if the key is present, since a number alone could not tell "not
    // configured" from 0, which is root.
    if (config.contains("euid")) {
        g_euid = config["euid"].get<unsigned>();
        platform.effective_uid = &config_euid;
    }
    if (config.contains("lanIpv4")) {
        g_lan = config["lanIpv4"].get<std::vector<std::string>>();
        platform.lan_ipv4 = &config_lan;
    }
    // There are three cases. Without the key the platform's own lookups stay. With null they are
    // replaced but find nobody, as when there is no sudo caller. With an object they return that
    // account, and all four of its fields are required.
    if (config.contains("account")) {
        const auto& a = config["account"];
        if (!a.is_null())
            g_account = Account{a.at("name").get<std::string>(), a.at("home").get<std::string>(),
                                a.at("uid").get<std::uint32_t>(), a.at("gid").get<std::uint32_t>()};
        platform.sudo_caller = &config_account;
        platform.lookup_account = &config_lookup;
    }

    // The program name takes the place of the harness and its configuration path, so the parser
    // sees what vantry-server would see: "service_harness c.json service X" becomes "vantry-server
    // service X".
    std::vector<std::string> args{"vantry-server"};
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    auto cli = parse_cli(args);
    if (!cli) {
        // The parser also stops for text that belongs on standard output, so the stream and the
        // status both come from its result.
        std::fputs(cli.error().text.c_str(), cli.error().to_stdout ? stdout : stderr);
        return cli.error().status;
    }
    // The command line may hold no command at all, so that is checked before looking at its kind.
    if (!cli->command || !std::holds_alternative<ServiceCommand>(*cli->command)) {
        std::fprintf(stderr, "service_harness runs service commands only\n");
        return 2;
    }
    auto outcome = launchd::run_service_command(std::get<ServiceCommand>(*cli->command), platform);
    // Standard output is flushed before the error is written, so the two keep their order when
    // both go to the same place.
    std::fflush(stdout);
    if (outcome) return 0;
    std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
    return outcome.error().status;
}
