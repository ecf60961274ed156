#include "desktop/web_shell.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/answer_store.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/bridge_message.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/callback_guard.hpp"
#include "desktop/deflated_text.hpp"
#include "desktop/gobject_ref.hpp"
#include "desktop/main_thread.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/uuid.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::string_view kLogTarget = log::target::kDesktop;

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const noexcept {
        webkit_script_message_reply_unref(reply);
    }
};
using ReplyRef = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// The page's reply to one message and the script context its value is made in, each held by a
// reference of its own until the reply is sent, or let go unsent.
struct PageReply {
    ReplyRef reply;
    GObjectRef<JSCContext> js;
};

// One pending reply, carried to the main thread: the envelope; or a large answer, which goes
// into `answers` for the page to fetch and is replied to with its name; or, with `reserved`, the
// envelope of a long list's first rows, whose whole answer fills that name later.
struct ReplyOnMain {
    PageReply page;
    std::string envelope;
    std::shared_ptr<AnswerStore> answers = nullptr;  // set for an answer to fetch, or a name to reserve
    std::optional<StoredAnswer> fetched = {};        // the answer to fetch
    std::string reserved = {};                       // the name the first rows' envelope gives
};

constexpr std::string_view kAnswering = "Answering the page";

// An answer the page never fetches (it was reloaded meanwhile) is dropped once its time is up,
// whether or not another answer comes.
void drop_unread_later(const std::shared_ptr<AnswerStore>& answers) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(answers->keep().count()),
        [](gpointer data) {
            if (auto store = static_cast<std::weak_ptr<AnswerStore>*>(data)->lock()) store->drop_expired();
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<AnswerStore>(answers),
        [](gpointer data) { delete static_cast<std::weak_ptr<AnswerStore>*>(data); });
}

void post_reply(ReplyOnMain r) {
    post_to_main(kAnswering, [r = std::move(r)]() mutable {
        if (!r.reserved.empty()) {
            r.answers->reserve(r.reserved);
        } else if (r.fetched) {
            r.envelope = fetch_envelope(r.answers->put(std::move(*r.fetched)));
            drop_unread_later(r.answers);
        }
        const GObjectRef<JSCValue> value(jsc_value_new_string(r.page.js.get(), r.envelope.c_str()));
        webkit_script_message_reply_return_value(r.page.reply.get(), value.get());
    });
}

// The whole answer of a name given out with the first rows.
void post_fill(std::shared_ptr<AnswerStore> answers, std::string name, StoredAnswer answer) {
    post_to_main(kAnswering, [answers = std::move(answers), name = std::move(name),
                              answer = std::move(answer)]() mutable {
        answers->fill(name, std::move(answer));
        drop_unread_later(answers);
    });
}

// The answer as it is fetched: a large text squeezed here, on the command's thread, so that the
// main loop only hands it on.
StoredAnswer stored_answer(bool ok, std::string text) {
    if (!ok || text.size() < kFetchedAnswerBytes) return StoredAnswer{ok, std::move(text)};
    auto deflated = deflated_text(text);
    if (!deflated) return StoredAnswer{true, std::move(text)};
    return StoredAnswer{true, std::move(*deflated), true};
}

// The replies of one message, from any thread: the answer once (later calls are ignored), and
// before it at most once the first rows of a long list, which go as the reply with the name of
// the whole answer; the answer then fills that name instead.
struct Replies {
    Answer answer;
    AnswerHead head;
};

Replies make_replies(WebKitScriptMessageReply* reply, JSCContext* js, std::shared_ptr<AnswerStore> answers) {
    struct Once {
        PageReply page;  // until the head's or the answer's reply takes it
        std::shared_ptr<AnswerStore> answers;
        std::mutex mutex;
        bool replied = false;   // the page's reply is on its way: the head's or the answer's
        bool answered = false;  // the answer is on its way
        std::string name;       // the answer's name, once the head went with it
        ~Once() {
            if (answered) return;
            // Never answered: settle the page's promise (or its fetch) rather than leave it pending.
            if (replied) {
                post_fill(answers, name, StoredAnswer{false, "No answer"});
            } else {
                post_reply(ReplyOnMain{std::move(page), error_envelope("No answer")});
            }
        }
    };
    auto once = std::make_shared<Once>(
        PageReply{ReplyRef(webkit_script_message_reply_ref(reply)), add_ref(js)}, std::move(answers));
    Answer answer = [once](bool ok, std::string text) {
        std::string name;
        PageReply page;
        {
            const std::lock_guard lock(once->mutex);
            if (std::exchange(once->answered, true)) return;
            name = once->name;
            once->replied = true;
            if (name.empty()) page = std::move(once->page);
        }
        if (!name.empty()) {
            post_fill(once->answers, std::move(name), stored_answer(ok, std::move(text)));
            return;
        }
        if (ok && text.size() >= kFetchedAnswerBytes) {
            post_reply(ReplyOnMain{std::move(page), {}, once->answers, stored_answer(true, std::move(text))});
            return;
        }
        post_reply(ReplyOnMain{std::move(page), ok ? ok_envelope(std::move(text)) : error_envelope(text)});
    };
    AnswerHead head = [once](std::string head_json) {
        std::string name = platform::Uuid::new_v4().to_string();
        PageReply page;
        {
            const std::lock_guard lock(once->mutex);
            if (once->replied) return;
            once->replied = true;
            once->name = name;
            page = std::move(once->page);
        }
        // Posted before the answer's fill (the same thread posts both, in order), so the name is
        // reserved before it is filled.
        post_reply(
            ReplyOnMain{std::move(page), head_envelope(name, head_json), once->answers, std::nullopt, name});
    };
    return {std::move(answer), std::move(head)};
}

}  // namespace

struct WebShell::Impl {
    WebShellOptions options;
    BridgeHandlers handlers;
    std::string token = platform::Uuid::new_v4().to_string();
    // Held by the context's scheme handler as well, and by each reply on its way.
    std::shared_ptr<AnswerStore> answers = std::make_shared<AnswerStore>();
    GObjectRef<WebKitWebContext> context;
    GObjectRef<WebKitUserContentManager> content;
    WebKitWebView* view = nullptr;                              // owned by its window once packed
    std::vector<GObjectRef<WebKitAutomationSession>> sessions;  // for their handlers to be cut

    void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void dispatch(BridgeRequest request, const Answer& answer, const AnswerHead& head);
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self) {
    // Nothing may leave a WebKit callback; a call whose answer was made is still settled by it.
    guard_callback("Handling a message of the page",
                   [&] { static_cast<WebShell::Impl*>(self)->on_message(message, reply); });
    return TRUE;
}

// Navigation stays on the app's own pages: other URLs, new windows and redirects are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    const char* uri = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        uri = webkit_uri_response_get_uri(
            webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The address is not logged: it may carry user info.
    log::get(kLogTarget)->warn("Refused a navigation outside the app");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return self ? static_cast<WebShell::Impl*>(self)->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Kestrin Agent");
    webkit_application_info_set_version(info, build::kVersionMajor, build::kVersionMinor,
                                        build::kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    static_cast<WebShell::Impl*>(self)->sessions.push_back(add_ref(session));
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

}  // namespace

void WebShell::Impl::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    const Replies replies = make_replies(reply, jsc_value_get_context(message), answers);
    const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    dispatch(read_bridge_message(message, token, shown && is_app_uri(shown)), replies.answer, replies.head);
}

void WebShell::Impl::dispatch(BridgeRequest request, const Answer& answer, const AnswerHead& head) {
    using Kind = BridgeRequest::Kind;
    switch (request.kind) {
        case Kind::refused:
            answer(false, std::move(request.error));
            return;
        case Kind::invoke:
            // The arguments' text goes to the command's task unread.
            if (handlers.invoke &&
                handlers.invoke(request.command, std::move(request.args_json), answer, head))
                return;
            break;
        case Kind::open_url:
            if (!handlers.open_url) break;
            handlers.open_url(request.url, answer);
            return;
        case Kind::notify:
            if (!handlers.notify) break;
            handlers.notify(request.title, request.body, answer);
            return;
        case Kind::first_paint:
            if (handlers.first_paint) handlers.first_paint();
            answer(true, "null");
            return;
    }
    answer(false, command_not_found(request.command));
}

WebShell::WebShell(WebShellOptions options, BridgeHandlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->handlers = std::move(handlers);
    impl_->context.reset(webkit_web_context_new());
    WebKitWebContext* context = impl_->context.get();
    register_app_scheme(context, impl_->answers);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
    }
    impl_->content.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* content = impl_->content.get();
    const std::string script = bridge_script(impl_->token);
    const std::string pages = std::string(kAppOrigin) + "/*";
    const char* allow[] = {pages.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string name(kMessageHandlerName);
    g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(),
                     G_CALLBACK(on_script_message), impl_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
}

WebShell::~WebShell() {
    // Whatever still holds these objects must not call into the shell once it has gone.
    // Their references then go with the shell, the sessions first, the context last.
    for (const auto& session : impl_->sessions)
        g_signal_handlers_disconnect_by_data(session.get(), impl_.get());
    impl_->sessions.clear();
    if (impl_->content) g_signal_handlers_disconnect_by_data(impl_->content.get(), impl_.get());
    impl_->content.reset();
    if (impl_->context) g_signal_handlers_disconnect_by_data(impl_->context.get(), impl_.get());
    impl_->context.reset();
}

WebKitWebView* WebShell::create_main_view() {
    if (impl_->view) return impl_->view;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, impl_->options.developer_extras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl_->options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                              "user-content-manager", impl_->content.get(), "settings",
                                              settings, "is-controlled-by-automation",
                                              impl_->options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    impl_->view = view;
    return view;
}

WebKitWebView* WebShell::main_view() const {
    return impl_->view;
}

void WebShell::load_start_page() {
    if (impl_->view) webkit_web_view_load_uri(impl_->view, std::string(kStartUrl).c_str());
}

}  // namespace kestrin::desktop
