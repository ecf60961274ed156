/*
 * Sends WebDriver commands as JSON over HTTP to a driver listening on loopback at the given port,
 * using a fresh libcurl handle for each request and handing back the status and parsed body.
 * `wait_ready` polls until the driver is up. `new_session` then stores the session id that `find`,
 * `click`, `execute_async` and `delete_session` build their paths from. Before a session exists,
 * those paths carry an empty id. A transport failure shows as status 0, so callers that test for
 * 200 treat it as a failure.
 */
#pragma once
// Just enough of the W3C WebDriver protocol, over plain HTTP on loopback, to drive the desktop
// program through WebKitWebDriver: a session that starts the program, finding elements by XPath,
// clicking them and running a script.
#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace kestrin::bench {

class WebDriverClient {
  public:
    explicit WebDriverClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    struct Reply {
        long status = 0;
        nlohmann::json body;
    };

    Reply request(const std::string& method, const std::string& path, const nlohmann::json* body = nullptr) {
        Reply reply;
        CURL* curl = curl_easy_init();
        // With no handle the reply keeps status 0 and a null body.
        if (curl == nullptr) return reply;
        std::string received;
        const std::string url = base_ + path;
        // Declared outside the `if` so the buffer outlives `curl_easy_perform`: libcurl does not
        // copy `CURLOPT_POSTFIELDS` data.
        const std::string sent = body != nullptr ? body->dump() : std::string();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Caps the whole transfer at 120 s, so a stuck driver cannot hang the benchmark.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        if (body != nullptr) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
        }
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
                static_cast<std::string*>(out)->append(data, size * n);
                return size * n;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
            // With exceptions off, an empty or malformed body parses to a discarded value instead
            // of throwing.
            reply.body = nlohmann::json::parse(received, nullptr, false);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return reply;
    }

    // Waits until the driver answers its status.
    bool wait_ready(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Failed connections give status 0 and are retried every 20 ms until the deadline.
            if (request("GET", "/status").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A session whose browser is `program`, started with --automation as a browser the driver
    // controls is.
    std::optional<std::string> new_session(const std::string& program) {
        const nlohmann::json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
        auto reply = request("POST", "/session", &caps);
        if (reply.status != 200) {
            // Keeps the driver's answer for `error()`. After a transport failure the body is null.
            error_ = reply.body.dump();
            return std::nullopt;
        }
        session_ = reply.body["value"]["sessionId"].get<std::string>();
        return session_;
    }

    void delete_session() {
        // The id is cleared even if the DELETE fails, so a second call sends nothing.
        if (!session_.empty()) request("DELETE", "/session/" + session_);
        session_.clear();
    }

    // The element matching `xpath`, polled until it exists or `timeout` passes.
    std::optional<std::string> find(const std::string& xpath, std::chrono::milliseconds timeout) {
        const nlohmann::json query = {{"using", "xpath"}, {"value", xpath}};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = request("POST", "/session/" + session_ + "/element", &query);
            if (reply.status == 200) {
                // Returns the value of the element reference's first member without naming its
                // key. An empty object falls through to another try.
                for (const auto& [key, value] : reply.body["value"].items()) return value.get<std::string>();
            }
            // Any non-200 answer, such as no element yet, is retried every 50 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    bool click(const std::string& element) {
        // The click command takes a JSON object body, so an empty object is sent rather than no
        // body.
        const nlohmann::json empty = nlohmann::json::object();
        return request("POST", "/session/" + session_ + "/element/" + element + "/click", &empty).status ==
               200;
    }

    // Runs an async script (its last argument is the callback) and returns its value.
    Reply execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
        const nlohmann::json body = {{"script", script}, {"args", args}};
        return request("POST", "/session/" + session_ + "/execute/async", &body);
    }

    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    std::string base_;
    std::string session_;
    std::string error_;
};

}  // namespace kestrin::bench
