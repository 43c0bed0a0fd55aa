#pragma once
// Declaring a row of the command table in one expression: its name, its mode and its body, a
// captureless lambda whose parameters say the rest. The first parameter is the argument record
// (commands/command_arguments.hpp); every further one is a reference to a managed value or a
// shell seam, taken by its type:
//
//     row("ensure_backup_space_receiver", CommandMode::sync,
//         [](const SpaceArguments& a, desktop::BackupSpaceReceiverSessions& sessions,
//            desktop::ReceiverSession& session, desktop::TrayReceiverRuntime& tray) {
//             return desktop::ensure_backup_space_receiver(a.space_id, sessions, session, tray);
//         })
//
// The body may return a Result<T>, a Status, or a value; the answer is T written as JSON in its
// record form (snake_case keys in declaration order), a text as a JSON string, none and nothing
// as null, an nlohmann::json (a receiver's answer) or an AnswerValue unchanged.
//
// A type becomes a parameter by a specialization of CommandParameter<T> with
// `static Result<T*> take(const InvokeContext&)`; the application does that for the values it
// keeps in an ApplicationSlot.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_arguments.hpp"
#include "commands/command_table.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::commands {

template <class T>
struct CommandParameter;

template <>
struct CommandParameter<desktop::ReceiverSession> {
    static Result<desktop::ReceiverSession*> take(const InvokeContext& c) { return &c.state.receiver_session; }
};
template <>
struct CommandParameter<desktop::DefaultReceiver> {
    static Result<desktop::DefaultReceiver*> take(const InvokeContext& c) { return &c.state.default_receiver; }
};
template <>
struct CommandParameter<desktop::BackupSpaceReceiverSessions> {
    static Result<desktop::BackupSpaceReceiverSessions*> take(const InvokeContext& c) {
        return &c.state.receiver_sessions;
    }
};
template <>
struct CommandParameter<desktop::TrayReceiverRuntime> {
    static Result<desktop::TrayReceiverRuntime*> take(const InvokeContext& c) { return &c.state.tray_runtime; }
};
template <>
struct CommandParameter<DesktopLaunchState> {
    static Result<DesktopLaunchState*> take(const InvokeContext& c) { return &c.state.launch_state; }
};
template <>
struct CommandParameter<platform::LoginItems> {
    static Result<platform::LoginItems*> take(const InvokeContext& c) { return c.state.login_items.get(); }
};
template <>
struct CommandParameter<desktop::FolderPicker> {
    static Result<desktop::FolderPicker*> take(const InvokeContext& c) {
        if (!c.folder_picker) return fail(std::string(FOLDER_PICKER_UNAVAILABLE));
        return c.folder_picker;
    }
};
template <>
struct CommandParameter<desktop::SavePanel> {
    static Result<desktop::SavePanel*> take(const InvokeContext& c) {
        if (!c.save_panel) return fail(std::string(SAVE_PANEL_UNAVAILABLE));
        return c.save_panel;
    }
};
template <>
struct CommandParameter<CallingWindow> {
    static Result<CallingWindow*> take(const InvokeContext& c) {
        if (!c.window) return fail(std::string(CALLING_WINDOW_UNAVAILABLE));
        return c.window;
    }
};
template <>
struct CommandParameter<platform::SystemLauncher> {
    static Result<platform::SystemLauncher*> take(const InvokeContext& c) {
        return c.launcher ? c.launcher : &platform::system_launcher();
    }
};

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, std::string>> : std::true_type {};

// The answer holding the value of a compact JSON text.
CommandAnswer answer_from_text(std::string_view text);

template <class T>
CommandAnswer value_answer(const T& value) {
    if constexpr (std::is_same_v<T, AnswerValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return AnswerValue(value);  // a receiver's answer, as it came
    } else {
        // The typed writer's text, so a record's keys come in their declared order.
        auto text = json::write(value);
        if constexpr (json::is_fallible<T>) {
            if (!text) return std::unexpected(std::move(text.error()));  // the write failure is the answer's
            return answer_from_text(*text);
        } else {
            return answer_from_text(text);
        }
    }
}

template <class R>
CommandAnswer answer_of(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (is_expected<T>::value) {
        if (!result) return std::unexpected(std::move(result.error()));
        if constexpr (std::is_void_v<typename T::value_type>) return AnswerValue(nullptr);
        else return value_answer(*result);
    } else {
        return value_answer(result);
    }
}

template <class F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};

template <class C, class R, class A, class... P>
struct BodyTraits<R (C::*)(const A&, P...) const> {
    using Arguments = A;
    using Parameters = std::tuple<std::remove_reference_t<P>*...>;
};

template <class P>
bool take_parameter(const InvokeContext& context, P*& out, std::string& error) {
    auto taken = CommandParameter<std::remove_const_t<P>>::take(context);
    if (!taken) {
        error = std::move(taken.error());
        return false;
    }
    out = *taken;
    return true;
}

template <class F>
Result<PreparedCommand> prepare(std::string_view command, const nlohmann::json& arguments,
                                const InvokeContext& context) {
    using Traits = BodyTraits<F>;
    auto taken = take_arguments<typename Traits::Arguments>(command, arguments);
    if (!taken) return fail(std::move(taken.error()));
    typename Traits::Parameters parameters{};
    std::string error;
    const bool all = std::apply(
        [&](auto&... each) { return (take_parameter(context, each, error) && ...); }, parameters);
    if (!all) return fail(std::move(error));
    return PreparedCommand([args = std::move(*taken), parameters]() -> CommandAnswer {
        return std::apply(
            [&](auto*... each) {
                if constexpr (std::is_void_v<decltype(F{}(args, *each...))>) {
                    F{}(args, *each...);
                    return CommandAnswer(AnswerValue(nullptr));
                } else {
                    return answer_of(F{}(args, *each...));
                }
            },
            parameters);
    });
}

}  // namespace detail

template <class F>
constexpr CommandRow row(std::string_view name, CommandMode mode, F) {
    static_assert(std::is_empty_v<F> && std::is_default_constructible_v<F>, "a body captures nothing");
    return CommandRow{.name = name, .mode = mode, .prepare = &detail::prepare<F>};
}

// A sync row whose body needs the shell's main loop (it touches the window): it never moves to
// the sync worker.
template <class F>
constexpr CommandRow main_loop_row(std::string_view name, F body) {
    CommandRow made = row(name, CommandMode::sync, body);
    made.on_main_loop = true;
    return made;
}

// A row whose body runs on the blocking pool, with the answer for blocking work that cannot
// complete.
template <class F>
constexpr CommandRow blocking_row(std::string_view name, F body, std::string (*failure)(std::string_view reason)) {
    CommandRow made = row(name, CommandMode::async_blocking, body);
    made.blocking_failure = failure;
    return made;
}

}  // namespace kestrova::commands
