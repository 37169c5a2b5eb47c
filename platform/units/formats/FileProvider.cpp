/*
 * Lists the plug-ins of one format as components and makes units of them. Whichever public call
 * needs the list first triggers a single scan through load(); added() scans again. Both hand their
 * catalog to adopt(), which appends new identities to `found_` and never removes any, so the
 * indexes in `byIdentity_` stay valid. Scans run without `mutex_`, which is held only while
 * results are stored or read.
 */
#include "platform/units/formats/FileProvider.h"

#include <thread>

#include "platform/units/Codes.h"
#include "platform/units/formats/HelperScan.h"
#include "platform/units/isolated/IsolatedUnit.h"

namespace tb::platform::formats {

std::string identifierOf(const FilePlugin& plugin) { return plugin.file + "\t" + plugin.identity; }

// Splits at the first tab, so that any later tab stays in the identity.
std::optional<std::pair<std::string, std::string>> splitIdentifier(const std::string& identifier) {
    size_t tab = identifier.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    return std::pair{identifier.substr(0, tab), identifier.substr(tab + 1)};
}

FileProvider::FileProvider(Format format, FileProviderOptions options)
    : format_(std::move(format)), options_(std::move(options)) {
    // An empty folder would put the cache files in the root directory, so it counts as no cache.
    if (options_.cacheFolder && options_.cacheFolder->empty()) options_.cacheFolder.reset();
    folders_ = searchFolders(format_.locations, options_.path);
}

FileCatalog FileProvider::scan() const {
    return loadFileCatalog({format_.key, format_.extension, folders_, options_.cacheFolder,
                            describeInHelper(format_.key, format_.describe)});
}

std::vector<Component> FileProvider::adopt(std::vector<FilePlugin> plugins) {
    const size_t known = found_.size();
    // A known identity keeps the file and name it was first found with.
    for (auto& plugin : plugins)
        if (!byIdentity_.contains(plugin.identity)) {
            byIdentity_.emplace(plugin.identity, found_.size());
            found_.push_back(std::move(plugin));
        }
    // Codes are assigned over the whole set, as a fresh start with these plug-ins would.
    std::vector<std::string> identities;
    for (const auto& plugin : found_) identities.push_back(plugin.identity);
    std::vector<Codes> codes = formatCodes(format_.mark, format_.key, identities);
    std::vector<Component> adopted;
    // With three plug-ins known before and five now, components are made for indexes 3 and 4.
    for (size_t i = known; i < found_.size(); ++i) {
        const FilePlugin& p = found_[i];
        Component c;
        c.description = {p.type, codes[i].subtype, codes[i].maker, 0, 0};
        c.name = (p.maker.empty() ? quotedCode(codes[i].maker) : p.maker) + ": " + p.name;
        c.identifier = identifierOf(p);
        c.format = format_.label;
        adopted.push_back(std::move(c));
    }
    return adopted;
}

void FileProvider::load() {
    // Callers that arrive during the first scan wait here until it is done.
    std::call_once(loaded_, [this] {
        FileCatalog catalog = scan();
        std::lock_guard guard(mutex_);
        report_ = catalog.report;
        components_ = adopt(std::move(catalog.plugins));
    });
}

std::vector<Component> FileProvider::components() {
    load();
    std::lock_guard guard(mutex_);
    return components_;
}

std::vector<Component> FileProvider::added() {
    // Without this, the first scan's plug-ins would be reported as added.
    load();
    // Held through the scan and taken before `mutex_`, so components() can still answer from the
    // earlier results meanwhile.
    std::lock_guard rescan(rescanning_);
    FileCatalog catalog = scan();
    std::lock_guard guard(mutex_);
    report_ = catalog.report;
    std::vector<Component> adopted = adopt(std::move(catalog.plugins));
    components_.insert(components_.end(), adopted.begin(), adopted.end());
    return adopted;
}

FileCatalogReport FileProvider::report() {
    load();
    std::lock_guard guard(mutex_);
    return report_;
}

void FileProvider::instantiate(const Component& component, const Hosting& hosting,
                               InstantiateCompletion completion) {
    load();
    std::optional<FilePlugin> found;
    if (auto parts = splitIdentifier(component.identifier)) {
        std::lock_guard guard(mutex_);
        // Only the identity is looked up; the file comes from `found_`, even if the identifier
        // names another.
        auto known = byIdentity_.find(parts->second);
        // Copied under the lock, as a rescan may grow `found_` and move its elements.
        if (known != byIdentity_.end()) found = found_[known->second];
    }
    if (!found) {
        completion(nullptr, Error{"The plug-in \xE2\x80\x9C" + component.name + "\xE2\x80\x9D is not installed.",
                                  status::invalidProperty});
        return;
    }
    isolated::UnitSpec spec{format_.key, identifierOf(*found), component.name,
                            found->type == kind::instrument ? 0u : 1u, 1, std::nullopt};
    // Captures values and nothing of `this`: the detached thread may outlast both the provider and
    // the caller's arguments.
    std::thread([spec, isolated = hosting.isolated, shared = hosting.shared, make = format_.make,
                 completion = std::move(completion)] {
        std::optional<Error> error;
        std::shared_ptr<Unit> unit = isolated ? isolated::IsolatedUnit::create(spec, shared.get(), error)
                                              : make(spec.identifier, error);
        completion(std::move(unit), std::move(error));
    }).detach();
}

}  // namespace tb::platform::formats
