/*
 * Builds configurations that are filled once in the factories and only read afterwards. The full
 * factory standardizes the document root, keeps the given queue and time-outs, and falls back to
 * the process-wide body budget.
 */
#include "Core/HTTPConfig.h"

#include <vector>

#include "Core/HTTPServer.h"

std::shared_ptr<HTTPConfig> HTTPConfig::initWithServer(std::weak_ptr<HTTPServer> server,
                                                       std::optional<std::string> documentRoot,
                                                       std::shared_ptr<platform::DispatchQueue> queue,
                                                       HTTPConnectionTimeouts timeouts,
                                                       std::shared_ptr<RequestBodyBudget> requestBodyBudget) {
    std::shared_ptr<HTTPConfig> config(new HTTPConfig());
    config->server_ = std::move(server);
    if (documentRoot) {
        std::string root = standardizePath(*documentRoot);
        if (!root.empty() && root.back() == '/') root += '/';
        config->documentRoot_ = std::move(root);
    }
    config->queue_ = std::move(queue);
    config->timeouts_ = timeouts;
    // A null budget is replaced here, so requestBodyBudget() never returns nullptr.
    config->requestBodyBudget_ =
        requestBodyBudget ? std::move(requestBodyBudget) : HTTPServer::processRequestBodyBudget();
    return config;
}

std::shared_ptr<HTTPConfig> HTTPConfig::initWithServer(std::weak_ptr<HTTPServer> server,
                                                       std::optional<std::string> documentRoot) {
    std::shared_ptr<HTTPConfig> config(new HTTPConfig());
    config->server_ = std::move(server);
    // This overload keeps the root exactly as given, leaves the queue null and uses the default
    // time-outs.
    config->documentRoot_ = std::move(documentRoot);
    config->requestBodyBudget_ = HTTPServer::processRequestBodyBudget();
    return config;
}

// Resolves the path segment by segment. For example, "a/./b/../c" gives "a/c", "/../x" gives "/x",
// "../../a" stays "../../a", repeated slashes collapse, and an empty result from a relative path
// gives ".".
std::string HTTPConfig::standardizePath(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    // The "<=" bound also processes the last segment; a trailing "/" yields an empty final part,
    // which is skipped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A ".." removes the previous real segment. At an absolute root it is dropped; in a
            // relative path with nothing to remove it is kept.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string result;
    if (absolute) result.push_back('/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(parts[i]);
    }
    if (result.empty()) return std::string(1, '.');
    return result;
}
