// The progress window of the Windows build on plain Win32 controls (labels, a progress bar, a
// button), the 100-millisecond poll and the close handlers. The logic lives in update_gui.cpp;
// the Win32 helpers come through platform/wide_win.h. The program's manifest asks for the
// version 6 common controls and per-monitor DPI awareness, so the layout is given at 96 dots per
// inch and scaled to the monitor the window is on.
#include "platform/wide_win.h"

// The common controls need windows.h first.
#include <commctrl.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "about.h"
#include "logger.h"
#include "update_gui.h"

namespace korvane {
namespace {

using platform::win::widen;

constexpr int kWindowWidth = ProgressWindowLook::width;
constexpr int kWindowHeight = ProgressWindowLook::height;
constexpr int kSide = ProgressWindowLook::side;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 26;
constexpr UINT kPollMilliseconds = ProgressWindowLook::poll_milliseconds;
// Timer ids and control ids are separate: this one arrives with WM_TIMER and kButtonId with
// WM_COMMAND, so both can be 1.
constexpr UINT_PTR kPollTimer = 1;
constexpr int kButtonId = 1;
// WM_APP starts the range Windows leaves to applications, so this message cannot be mistaken for a
// system message.
constexpr UINT kDestroyWhenIdle = WM_APP + 1;
constexpr const wchar_t* kClassName = L"KorvaneProgressWindow";
constexpr int kStageFontPoints = ProgressWindowLook::stage_font_points;
constexpr COLORREF kErrorColour = RGB(
    ProgressWindowLook::error_red, ProgressWindowLook::error_green, ProgressWindowLook::error_blue);
constexpr int kBaseDpi = 96;

// Where each label stands, at 96 dots per inch: its top and its height.
struct Row {
    int top;
    int height;
};
// The rows must not overlap each other or the button: they cover 16 to 40, 52 to 70, 82 to 116 and
// 120 to 152, and the button starts at 200 - 16 - 26 = 158.
constexpr Row kStageRow{16, 24};
constexpr Row kProgressRow{52, 18};
constexpr Row kMessageRow{82, 34};
constexpr Row kErrorRow{120, 32};

// A GDI object deleted when the owner goes.
struct FontDelete {
    void operator()(HFONT font) const {
        if (font) ::DeleteObject(font);
    }
};
using Font = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDelete>;

struct IconDestroy {
    void operator()(HICON icon) const {
        if (icon) ::DestroyIcon(icon);
    }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroy>;

// The native window behind ProgressView. Messages reach it through `procedure` and `handle`; the
// timer and the close requests go on to the attached state, which calls back into the view
// methods. All of it runs on the thread that called create, since Windows delivers a window's
// messages to the thread that made it.
class ProgressWindow : public ProgressView {
  public:
    ProgressWindow() = default;
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;
    // Acts only when the window still exists, for example after create threw halfway. The fonts
    // and icons are members, so they are deleted after this body, when no control uses them any
    // more.
    ~ProgressWindow() override {
        if (window_) ::DestroyWindow(window_);
    }

    // Creates the window and its controls; throws GuiUnavailable when the system refuses.
    void create() {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        ::InitCommonControlsEx(&controls);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &ProgressWindow::procedure;
        window_class.hInstance = instance;
        window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // Windows expects a system colour given as a class brush to be its index plus one.
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        window_class.lpszClassName = kClassName;
        // A class left registered by an earlier window in this process is accepted and used again.
        if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            throw GuiUnavailable("Failed to register the progress window's class: " +
                                 platform::win::last_error_text());
        }
        const std::wstring title = widen(fmt::format("Korvane v{}", about::version));
        // `this` travels to `procedure` in the creation data. The size given here is provisional,
        // because the DPI is known only once the window is on a monitor; the window stays hidden
        // until show.
        window_ =
            ::CreateWindowExW(0, kClassName, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              kWindowWidth, kWindowHeight, nullptr, nullptr, instance, this);
        if (!window_) {
            throw GuiUnavailable("Failed to create the progress window: " +
                                 platform::win::last_error_text());
        }
        dpi_ = ::GetDpiForWindow(window_);
        // A DPI of 0 means the call failed; kept, it would scale every size to nothing.
        if (dpi_ == 0) dpi_ = kBaseDpi;

        // The controls are created with no size and must all exist before make_fonts and lay_out,
        // which send them their fonts and positions.
        stage_ = control(L"STATIC", L"Preparing the update", kLabelStyle);
        progress_ = control(PROGRESS_CLASSW, L"", PBS_SMOOTH);
        ::SendMessageW(progress_, PBM_SETRANGE32, 0, 100);
        message_ = control(L"STATIC", L"", kLabelStyle);
        error_ = control(L"STATIC", L"", kLabelStyle);
        button_ = control(L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)));
        make_fonts();
        // The look gives the client size, so the frame is added around it. At 144 DPI the client
        // area is 810 by 300 pixels, and the title bar and borders come on top.
        RECT frame{0, 0, scaled(kWindowWidth), scaled(kWindowHeight)};
        ::AdjustWindowRectExForDpi(&frame, kStyle, FALSE, 0, dpi_);
        ::SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        lay_out();
    }

    // An icon that cannot be loaded is only logged, and the update goes on without it. When just
    // one of the two sizes loads, it serves for both.
    void set_icon(const std::string& icon_path) {
        const std::wstring path = widen(icon_path);
        big_icon_.reset(static_cast<HICON>(
            ::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                         ::GetSystemMetrics(SM_CYICON), LR_LOADFROMFILE)));
        small_icon_.reset(static_cast<HICON>(
            ::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                         ::GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE)));
        if (!big_icon_ && !small_icon_) {
            updater_log().warning(fmt::format("Failed to set the window icon: '{}'", icon_path));
            return;
        }
        ::SendMessageW(window_, WM_SETICON, ICON_BIG,
                       reinterpret_cast<LPARAM>(big_icon_ ? big_icon_.get() : small_icon_.get()));
        ::SendMessageW(window_, WM_SETICON, ICON_SMALL,
                       reinterpret_cast<LPARAM>(small_icon_ ? small_icon_.get() : big_icon_.get()));
    }

    // Comes after construction because the state itself needs a reference to this view. Until it
    // is called, timer ticks and close requests do nothing.
    void attach(std::shared_ptr<ProgressWindowState> state) { state_ = std::move(state); }

    void show() {
        ::ShowWindow(window_, SW_SHOWNORMAL);
        ::UpdateWindow(window_);
        ::SetTimer(window_, kPollTimer, kPollMilliseconds, nullptr);
    }

    // Runs until the window is destroyed.
    void run_event_loop() {
        MSG message;
        // WM_DESTROY clears window_, so the loop ends without waiting for another message. The
        // comparison with 0 also ends it on WM_QUIT (0) and on an error (-1).
        while (window_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Gives the window dialog keys such as Tab; a message handled here must not be
            // dispatched a second time. window_ is tested again because GetMessageW also delivers
            // sent messages, and handling one may have destroyed the window.
            if (window_ && ::IsDialogMessageW(window_, &message)) continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    // ---- ProgressView ----
    void set_stage_text(const std::string& text) override { set_text(stage_, text); }
    void set_message_text(const std::string& text) override { set_text(message_, text); }
    void set_error_text(const std::string& text) override { set_text(error_, text); }
    void set_progress(int value) override {
        ::SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(value), 0);
    }
    void set_button_enabled(bool enabled) override { ::EnableWindow(button_, enabled); }
    void set_button_text(const std::string& text) override {
        ::SetWindowTextW(button_, widen(text).c_str());
    }
    void destroy_when_idle() override {
        // Posting lets the handler now running, usually a drain of the event queue, return before
        // the window goes.
        if (window_) ::PostMessageW(window_, kDestroyWhenIdle, 0, 0);
    }
    void destroy_now() override {
        // Two requests can meet: close_window may apply a final event that posts a destroy message
        // and then call this directly. The second request finds the flag set or the window gone.
        if (destroying_ || !window_) return;
        // Set before DestroyWindow, which sends messages back into `handle` before it returns; the
        // flag keeps those from reaching the state.
        destroying_ = true;
        ::KillTimer(window_, kPollTimer);
        ::DestroyWindow(window_);
    }

  private:
    // There is no sizing border or maximize box, so the layout changes only with the DPI. create
    // passes the same style to the frame calculation, which would give a wrong client size for
    // another one.
    static constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // Static controls wrap their text at word boundaries and, with SS_EDITCONTROL, inside words
    // wider than a line.
    static constexpr DWORD kLabelStyle = SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL;

    // Converts a length at 96 DPI to the current one, rounded to the nearest pixel: 26 becomes 39
    // at 144 DPI, and 33 (from 32.5) at 120.
    int scaled(int value) const { return ::MulDiv(value, static_cast<int>(dpi_), kBaseDpi); }

    // The fonts for the window's current DPI: the system's message font and the bold stage font.
    // The controls take the new ones before the old ones are deleted.
    void make_fonts() {
        Font text_font;
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                         dpi_)) {
            // If the metrics cannot be read, text_font stays empty and the labels and the button
            // keep the font they have.
            text_font.reset(::CreateFontIndirectW(&metrics.lfMessageFont));
        }
        // A negative height asks for the character height without the internal leading. 12 points
        // give 12 * 96 / 72 = 16 pixels at 96 DPI and 24 at 144.
        Font stage_font(::CreateFontW(
            -::MulDiv(kStageFontPoints, static_cast<int>(dpi_), 72), 0, 0, 0, FW_BOLD, FALSE, FALSE,
            FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
            DEFAULT_PITCH | FF_DONTCARE, widen(ProgressWindowLook::stage_font).c_str()));
        const std::pair<HWND, HFONT> fonts[] = {{stage_, stage_font.get()},
                                                {message_, text_font.get()},
                                                {error_, text_font.get()},
                                                {button_, text_font.get()}};
        for (const auto& [child, font] : fonts) {
            if (font) ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        }
        // Replacing the member deletes the previous font. WM_SETFONT does not hand ownership to
        // the control, so the font must live here as long as a control shows it.
        if (text_font) text_font_ = std::move(text_font);
        if (stage_font) stage_font_ = std::move(stage_font);
    }

    // Puts every control in its place for the window's current DPI.
    void lay_out() {
        // The margins are taken off before scaling: 540 - 32 = 508, which is 762 pixels at 144
        // DPI.
        const int width = scaled(kWindowWidth - 2 * kSide);
        const std::pair<HWND, Row> rows[] = {{stage_, kStageRow},
                                             {progress_, kProgressRow},
                                             {message_, kMessageRow},
                                             {error_, kErrorRow}};
        for (const auto& [child, row] : rows) {
            ::MoveWindow(child, scaled(kSide), scaled(row.top), width, scaled(row.height), TRUE);
        }
        ::MoveWindow(button_, scaled(kWindowWidth - kSide - kButtonWidth),
                     scaled(kWindowHeight - kSide - kButtonHeight), scaled(kButtonWidth),
                     scaled(kButtonHeight), TRUE);
    }

    // Creates a visible child of window_. For a child window the menu argument carries the
    // control's id, which only the button needs. Windows destroys children with their parent, so
    // the returned handle needs no owner.
    HWND control(const wchar_t* window_class, const wchar_t* text, DWORD style,
                 HMENU id = nullptr) {
        HWND child = ::CreateWindowExW(0, window_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0,
                                       0, 0, window_, id, ::GetModuleHandleW(nullptr), nullptr);
        if (!child) {
            throw GuiUnavailable("Failed to create a control of the progress window: " +
                                 platform::win::last_error_text());
        }
        return child;
    }

    void set_text(HWND control, const std::string& text) {
        ::SetWindowTextW(control, widen(text).c_str());
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_TIMER:
                // Late ticks are ignored once destruction has begun, and early ones while no state
                // is attached.
                if (wparam == kPollTimer && state_ && !destroying_) state_->drain_events();
                return 0;
            case WM_COMMAND:
                if (LOWORD(wparam) == kButtonId && HIWORD(wparam) == BN_CLICKED) request_close();
                return 0;
            case WM_CLOSE:
                // The message is not passed on, because the default handling of WM_CLOSE destroys
                // the window at once. Whether to close, cancel or refuse is for close_window to
                // decide.
                request_close();
                return 0;
            case kDestroyWhenIdle:
                destroy_now();
                return 0;
            case WM_DPICHANGED: {
                // Moved to a monitor of another DPI, or its scale changed: the system suggests
                // the new frame.
                dpi_ = HIWORD(wparam);
                const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
                ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                               suggested->right - suggested->left,
                               suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                make_fonts();
                lay_out();
                return 0;
            }
            case WM_CTLCOLORSTATIC:
                // Only the error line is coloured; the other labels fall through to the default
                // handling.
                if (reinterpret_cast<HWND>(lparam) == error_) {
                    HDC context = reinterpret_cast<HDC>(wparam);
                    ::SetTextColor(context, kErrorColour);
                    ::SetBkColor(context, ::GetSysColor(COLOR_BTNFACE));
                    // Windows paints the label's background with the returned brush. It is a
                    // system brush, so it is not deleted here.
                    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
                }
                break;
            case WM_DESTROY:
                // Ends the event loop and turns later calls to destroy the window into no-ops.
                // Messages that still follow, such as WM_NCDESTROY, no longer match window_ and
                // get the default handling in `procedure`.
                window_ = nullptr;
                ::PostQuitMessage(0);
                return 0;
            default:
                break;
        }
        return ::DefWindowProcW(window_, message, wparam, lparam);
    }

    // The button and the title bar's close box both end here. While the button is disabled, the
    // close box still works, so close_window must cope with repeated requests.
    void request_close() {
        if (!destroying_ && state_) state_->close_window();
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* self = static_cast<ProgressWindow*>(create->lpCreateParams);
            // Set here because more messages arrive before CreateWindowExW returns, and `handle`
            // needs the window for them.
            self->window_ = window;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<ProgressWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        // Covers messages sent before WM_NCCREATE, when no object is linked yet, and those after
        // WM_DESTROY.
        if (!self || self->window_ != window) {
            return ::DefWindowProcW(window, message, wparam, lparam);
        }
        return self->handle(message, wparam, lparam);
    }

    HWND window_ = nullptr;
    HWND stage_ = nullptr;
    HWND progress_ = nullptr;
    HWND message_ = nullptr;
    HWND error_ = nullptr;
    HWND button_ = nullptr;
    Font text_font_;
    Font stage_font_;
    Icon big_icon_;
    Icon small_icon_;
    // Shared with the worker thread, which may hold it longer than this window does.
    std::shared_ptr<ProgressWindowState> state_;
    bool destroying_ = false;
    UINT dpi_ = kBaseDpi;
};

}  // namespace

// The order matters: create may throw GuiUnavailable, so it comes before the worker starts, and
// the state needs a finished view. If the thread cannot be started, the exception leaves through
// the window's destructor, which removes the window.
void run_upgrade_gui_window(UpgradeWorker worker, UpgradeCloseCallback close_callback) {
    ProgressWindow window;
    window.create();
    window.set_icon(window_icon_path());
    auto state = std::make_shared<ProgressWindowState>(window);
    window.attach(state);
    window.show();
    start_worker_thread(state, std::move(worker));
    window.run_event_loop();
    // run_worker stores the result before it queues the final event, so a window that closed on a
    // final event finds it here. It is empty only if the window went earlier, while the worker may
    // still be running.
    const std::optional<UpdateResult> result = state->worker.result.load();
    close_callback(result);
}

}  // namespace korvane
