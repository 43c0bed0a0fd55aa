// kestrova-release: makes what a release server publishes for the desktop's updater.
//
//   kestrova-release public-key --key signing.pem
//       prints the updater's `pubkey` text for the key
//   kestrova-release publish --key signing.pem --folder DIR --version 1.1.0
//                            --base-url https://updates.example.org/updates/ --out OUT
//                            [--channel stable|beta|canary] [--notes TEXT] [--published-at TIME]
//       packs DIR (a release folder: bin/kestrova-desktop, …) into
//       OUT/kestrova-desktop-{version}-{platform}.tar.gz (-{version}-{channel}-{platform} on beta
//       and canary), signs it and writes OUT/{channel}.json
//       naming it at the base URL
//
// The key is an Ed25519 private key in PEM (openssl genpkey -algorithm ed25519 -out signing.pem).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/release_channel.hpp"
#include "app/release_manifest.hpp"
#include "app/semantic_version.hpp"
#include "app/update_package.hpp"
#include "app/update_signature.hpp"
#include "app/update_urls.hpp"
#include "common/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::app_updates;

// Exit status 2 marks a command line whose shape or command is wrong; a bad value or a failed step
// goes through failed and exits 1.
int usage() {
    std::fputs("usage: kestrova-release public-key --key KEY.pem\n"
               "       kestrova-release publish --key KEY.pem --folder DIR --version VERSION --base-url URL --out DIR\n"
               "                                [--channel stable|beta|canary] [--notes TEXT] [--published-at TIME]\n",
               stderr);
    return 2;
}

int failed(std::string_view text) {
    std::fprintf(stderr, "kestrova-release: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Null covers a file that cannot be opened, text that is no readable private key and a key of
// another type, so the caller needs one message for all three. A returned key belongs to the
// caller.
std::unique_ptr<EVP_PKEY, PkeyFree> read_key(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key != nullptr && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        // The key has no owner yet here, so the refused one is freed by hand.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

}  // namespace

// Both commands need the key, so it is loaded before the command is told apart. Publishing then
// checks its options before the output folder is created, so a refused value leaves nothing on
// disk.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    // Arguments are read in pairs: --version 1.1.0 stores 1.1.0 under version. A name without a
    // value ends in the usage text, and a repeated option keeps its last value.
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) return usage();
        options[name.substr(2)] = argv[i + 1];
    }
    // An absent option reads as empty text, without adding an entry that would make later contains
    // checks true.
    const auto option = [&](const char* name) { return options.contains(name) ? options[name] : std::string(); };
    auto key = read_key(option("key"));
    if (!key) return failed("--key must name an Ed25519 private key in PEM");

    if (command == "public-key") {
        auto text = update_public_key_text(*key);
        if (!text) return failed(text.error());
        std::printf("%s\n", text->c_str());
        return 0;
    }
    if (command != "publish") return usage();

    const fs::path folder = option("folder");
    const std::string version = option("version");
    std::string base_url = option("base-url");
    const fs::path out = option("out");
    const std::string channel(release_channel_from_text(options.contains("channel") ? options["channel"].c_str() : nullptr));
    // The text must come back unchanged from the channel lookup, so a misspelt name is refused and
    // not published under another channel.
    if (options.contains("channel") && options["channel"] != channel) return failed("--channel must be stable, beta or canary");
    if (folder.empty() || out.empty() || !fs::is_directory(folder)) return failed("--folder must name a release folder");
    if (auto parsed = parse_semantic_version(version); !parsed) return failed(parsed.error());
    // The file name is joined on directly below, so a base ending in /updates must become
    // /updates/ first.
    if (!base_url.ends_with('/')) base_url += '/';
    if (!is_https_update_url(base_url)) return failed("--base-url must be an https address without credentials");
    const std::string published_at = options.contains("published-at") ? options["published-at"] : iso8601_now();
    if (auto time = parse_release_time(published_at); !time) return failed(time.error());

    std::error_code ec;
    fs::create_directories(out, ec);
    const std::string platform = current_update_platform();
    const std::string file_name = update_package_file_name(version, channel, platform);
    const fs::path package = out / file_name;
    if (auto written = write_update_package(folder, package); !written) return failed(written.error());
    // The text passed along with the package names its version and file: for 1.1.0 it begins
    // version:1.1.0, then a tab and file: with the name that also ends the manifest's URL.
    auto signature = sign_update_package(package, *key, fmt::format("version:{}\tfile:{}", version, file_name));
    if (!signature) return failed(signature.error());

    nlohmann::json manifest = {{"version", version}, {"published_at", published_at},
                               {"platforms", {{platform, {{"url", base_url + file_name}, {"signature", *signature}}}}}};
    // Omitted notes become null, while notes given as empty text stay an empty string.
    manifest["notes"] = options.contains("notes") ? nlohmann::json(options["notes"]) : nlohmann::json(nullptr);
    const fs::path manifest_path = out / release_manifest_file(channel);
    // Truncation replaces the channel's earlier manifest in this folder, so the file lists only
    // the current platform.
    std::ofstream(manifest_path, std::ios::binary | std::ios::trunc) << manifest.dump(2) << "\n";
    if (auto check = parse_release_manifest(manifest.dump()); !check) return failed(check.error());
    std::printf("%s\n%s\n", package.c_str(), manifest_path.c_str());
    return 0;
}
