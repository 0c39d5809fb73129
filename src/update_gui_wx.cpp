// The progress window on wxWidgets: the toolkit's start and end, the window with its six rows,
// the 100-millisecond poll and the close handlers. The logic lives in update_gui.cpp.
#include <fmt/format.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/fontenum.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <clocale>
#include <memory>
#include <string>
#include <utility>

#include "about.h"
#include "logger.h"
#include "update_gui.h"

namespace korvane {
namespace {

// Runs the update behind a fixed-size window and hands the worker's result to a callback once the
// window has gone. run_upgrade_gui_window starts the toolkit, builds the frame, ties it to a
// shared ProgressWindowState, starts the worker and blocks in the event loop. A one-shot timer
// lets the state drain its events, and the state acts on the window through the ProgressView
// methods. A click on the button or the title bar's close box only asks the state to close. The
// toolkit is shut down before the callback runs.
constexpr int kWindowWidth = ProgressWindowLook::width;
constexpr int kWindowHeight = ProgressWindowLook::height;
constexpr int kSide = ProgressWindowLook::side;
constexpr int kWrapWidth = 480;
constexpr int kPollMilliseconds = ProgressWindowLook::poll_milliseconds;
constexpr const char* kStageFont = ProgressWindowLook::stage_font;
constexpr int kStageFontPoints = ProgressWindowLook::stage_font_points;

wxString to_wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

std::string from_wx(const wxString& text) {
    // The buffer may point into the string's own storage, so the bytes are copied out before it
    // goes.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The toolkit's own diagnostics go to the updater's log instead of message boxes.
class ToolkitLog : public wxLog {
  protected:
    // The level is ignored: toolkit errors, too, become debug lines.
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override {
        updater_log().debug("Window toolkit: " + from_wx(message));
    }
};

void log_toolkit_assertion(const wxString& file, int line, const wxString&, const wxString& cond,
                           const wxString& message) {
    updater_log().debug(fmt::format("Window toolkit assertion '{}' failed at {}:{}: {}",
                                    from_wx(cond), from_wx(file), line, from_wx(message)));
}

class ToolkitApp : public wxApp {
  public:
    // The window is built by run_upgrade_gui; there is no command line of the toolkit's own.
    bool OnInit() override { return true; }
};

// Starts the toolkit for the lifetime of the object and shuts it down after.
class ToolkitSession {
  public:
    // A constructor that throws gets no destructor call, so each failure path below undoes its own
    // steps before throwing GuiUnavailable.
    ToolkitSession() {
        wxLog::SetActiveTarget(new ToolkitLog);
        wxSetAssertHandler(log_toolkit_assertion);
        // Must precede wxEntryStart, which uses the instance set here; the toolkit then owns and
        // deletes it.
        wxApp::SetInstance(new ToolkitApp);
        int argc = 1;
        char program[] = "updater";
        char* argv[] = {program, nullptr};
        // The toolkit adopts the user's locale; numbers keep the form the update reads and
        // writes without the window.
        const std::string numeric_locale = std::setlocale(LC_NUMERIC, nullptr);
        const bool started = wxEntryStart(argc, argv);
        // Restored before the result is tested, so the failure path gets it too. The old name is
        // held as a copy because a later setlocale call may overwrite the returned text. Under a
        // locale with a decimal comma, strtod would read "1.5" as 1.
        std::setlocale(LC_NUMERIC, numeric_locale.c_str());
        if (!started) {
            delete wxLog::SetActiveTarget(nullptr);
            throw GuiUnavailable(
                "Failed to start the window toolkit for the progress window: no display could be "
                "opened");
        }
        // Starting may have put the toolkit's default log in place again.
        delete wxLog::SetActiveTarget(new ToolkitLog);
        if (!wxTheApp->CallOnInit()) {
            // Here the toolkit has already started, so unlike the failure above this one needs the
            // cleanup call.
            wxEntryCleanup();
            delete wxLog::SetActiveTarget(nullptr);
            throw GuiUnavailable("Failed to initialise the window toolkit for the progress window");
        }
    }
    ToolkitSession(const ToolkitSession&) = delete;
    ToolkitSession& operator=(const ToolkitSession&) = delete;
    ~ToolkitSession() { end(); }

    void run_event_loop() { wxTheApp->OnRun(); }

    // Runs its steps once: after an explicit call the destructor finds ended_ set and does
    // nothing. OnExit comes first because the cleanup deletes the application object.
    void end() noexcept {
        if (ended_) return;
        ended_ = true;
        wxTheApp->OnExit();
        wxEntryCleanup();
        delete wxLog::SetActiveTarget(nullptr);
    }

  private:
    bool ended_ = false;
};

// Greedy word wrapping at `width` pixels; a word wider than a line is broken between characters.
wxString wrap_text(const wxWindow& window, const wxString& text, int width) {
    // Measures in the window's current font, so a font change after wrapping would make the breaks
    // wrong.
    const auto fits = [&](const wxString& line) { return window.GetTextExtent(line).x <= width; };
    wxArrayString lines;
    // The '\0' turns off wxSplit's escape character; with the default, a backslash just before a
    // separator would be swallowed and the split there lost.
    for (const wxString& paragraph : wxSplit(text, '\n', '\0')) {
        wxString line;
        // Kept apart from line.empty() so that leading spaces survive: " a" splits into "" and
        // "a", and the second step joins them as " a" again.
        bool first_word = true;
        for (const wxString& word : wxSplit(paragraph, ' ', '\0')) {
            const wxString candidate = first_word ? word : line + ' ' + word;
            if (fits(candidate)) {
                line = candidate;
                first_word = false;
                continue;
            }
            // With one pixel per character and a width of 5, "ab cdefghi j" first stores "ab",
            // then fills "cdefg", stores it at the "h", and goes on with "hi", which "j" joins as
            // "hi j".
            if (!first_word) {
                lines.Add(line);
                line.clear();
            }
            first_word = false;
            for (const wxUniChar character : word) {
                // The test for an empty line gives each line at least one character, even when
                // that character alone is wider than the limit.
                if (!line.empty() && !fits(line + character)) {
                    lines.Add(line);
                    line.clear();
                }
                line += character;
            }
        }
        lines.Add(line);
    }
    return wxJoin(lines, '\n', '\0');
}

wxFont stage_font() {
    if (wxFontEnumerator::IsValidFacename(kStageFont)) {
        return wxFont(wxFontInfo(kStageFontPoints).FaceName(kStageFont).Bold());
    }
    // Where the face is not installed: the system's own dialog font at the same size.
    wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    font.SetPointSize(kStageFontPoints);
    return font.Bold();
}

// Call order matters: lay_out creates the controls that attach and the ProgressView methods use,
// and attach sets the state that the timer handler needs.
class ProgressFrame : public wxFrame, public ProgressView {
  public:
    ProgressFrame()
        : wxFrame(nullptr, wxID_ANY, to_wx(fmt::format("Korvane v{}", about::version)),
                  wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
          timer_(this) {
        // The size is that of the client area, without title bar and borders; equal minimum and
        // maximum pin it.
        SetClientSize(kWindowWidth, kWindowHeight);
        SetMinClientSize(wxSize(kWindowWidth, kWindowHeight));
        SetMaxClientSize(wxSize(kWindowWidth, kWindowHeight));
    }

    void set_icon(const std::string& icon_path) {
        // The image handlers must be registered before the icon file can be decoded.
        wxInitAllImageHandlers();
        const wxIconBundle icons(to_wx(icon_path), wxBITMAP_TYPE_ICO);
        if (icons.IsEmpty()) {
            updater_log().warning(fmt::format("Failed to set the window icon: '{}'", icon_path));
            return;
        }
        SetIcons(icons);
    }

    void lay_out() {
        panel_ = new wxPanel(this);
        stage_ = new wxStaticText(panel_, wxID_ANY, "Preparing the update");
        stage_->SetFont(stage_font());
        gauge_ = new wxGauge(panel_, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize,
                             wxGA_HORIZONTAL | wxGA_SMOOTH);
        message_ = new wxStaticText(panel_, wxID_ANY, "");
        error_ = new wxStaticText(panel_, wxID_ANY, "");
        error_->SetForegroundColour(wxColour(ProgressWindowLook::error_red,
                                             ProgressWindowLook::error_green,
                                             ProgressWindowLook::error_blue));
        button_ = new wxButton(panel_, wxID_ANY, "Cancel");

        // Gaps between rows are the sum of the paddings of the rows on either side.
        auto* column = new wxBoxSizer(wxVERTICAL);
        const auto across = wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, kSide);
        column->AddSpacer(16);
        column->Add(stage_, across);
        column->AddSpacer(6 + 6);
        column->Add(gauge_, across);
        column->AddSpacer(6 + 6);
        column->Add(message_, across);
        column->AddSpacer(4 + 4);
        column->Add(error_, across);
        column->AddSpacer(4);
        // Takes up the spare height, keeping the button at the bottom while the texts above grow
        // or shrink.
        column->AddStretchSpacer(1);
        column->Add(button_, wxSizerFlags().Right().Border(wxLEFT | wxRIGHT, kSide));
        column->AddSpacer(16);
        panel_->SetSizer(column);

        auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
        frame_sizer->Add(panel_, wxSizerFlags(1).Expand());
        SetSizer(frame_sizer);
        Layout();
    }

    void attach(std::shared_ptr<ProgressWindowState> state) {
        state_ = std::move(state);
        button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { request_close(); });
        // The event is not skipped, so the toolkit's default handler, which would destroy the
        // window at once, does not run.
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { request_close(); });
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { drain_events(); });
    }

    // Fires once; drain_events arms it again after its work, so a slow drain delays the next poll
    // instead of piling up.
    void schedule_drain() { timer_.StartOnce(kPollMilliseconds); }

    // ---- ProgressView ----
    void set_stage_text(const std::string& text) override {
        // SetLabelText shows an ampersand as written, where SetLabel would take it as a shortcut
        // mark.
        stage_->SetLabelText(to_wx(text));
        panel_->Layout();
    }
    void set_message_text(const std::string& text) override { set_wrapped(message_, text); }
    void set_error_text(const std::string& text) override { set_wrapped(error_, text); }
    void set_progress(int value) override { gauge_->SetValue(value); }
    void set_button_enabled(bool enabled) override { button_->Enable(enabled); }
    void set_button_text(const std::string& text) override { button_->SetLabel(to_wx(text)); }
    void destroy_when_idle() override {
        // Queued, so the handler that is running now returns before the window is destroyed.
        CallAfter([this] { destroy_now(); });
    }
    void destroy_now() override {
        if (destroying_) return;
        destroying_ = true;
        timer_.Stop();
        // For a top-level window this only schedules the deletion, so callers further up the stack
        // can still read destroying_.
        Destroy();
    }

  private:
    void request_close() {
        if (!destroying_) state_->close_window();
    }

    void drain_events() {
        if (destroying_) return;
        state_->drain_events();
        // Tested again because draining may itself have called destroy_now; rearming the timer
        // would undo its Stop.
        if (!destroying_) schedule_drain();
    }

    void set_wrapped(wxStaticText* label, const std::string& text) {
        label->SetLabelText(wrap_text(*label, to_wx(text), kWrapWidth));
        // A new number of lines changes the label's height, so the rows below must be placed
        // again.
        panel_->Layout();
    }

    wxTimer timer_;
    wxPanel* panel_ = nullptr;
    wxStaticText* stage_ = nullptr;
    wxGauge* gauge_ = nullptr;
    wxStaticText* message_ = nullptr;
    wxStaticText* error_ = nullptr;
    wxButton* button_ = nullptr;
    std::shared_ptr<ProgressWindowState> state_;
    bool destroying_ = false;
};

}  // namespace

void run_upgrade_gui_window(UpgradeWorker worker, UpgradeCloseCallback close_callback) {
    ToolkitSession toolkit;
    // Top-level windows belong to the toolkit, which deletes them once destroyed.
    auto* frame = new ProgressFrame;
    frame->set_icon(window_icon_path());
    frame->lay_out();
    // The state refers to the frame, while the frame and this function share ownership of the
    // state; the local pointer keeps the result readable after the frame is deleted.
    auto state = std::make_shared<ProgressWindowState>(*frame);
    frame->attach(state);
    frame->Show();
    // Started only after the controls and handlers are in place; a toolkit that fails to start
    // throws before any worker exists.
    start_worker_thread(state, std::move(worker));
    frame->schedule_drain();
    toolkit.run_event_loop();
    const std::optional<UpdateResult> result = state->worker.result.load();
    // Ended explicitly because the callback may never return: the one in update_scenarios.cpp ends
    // the process, and this object's destructor would then not run.
    toolkit.end();
    close_callback(result);
}

}  // namespace korvane

// The module's entry, found by name once the program has loaded the window module.
extern "C" void korvane_run_upgrade_gui_window(korvane::UpgradeWorker* worker,
                                               korvane::UpgradeCloseCallback* close_callback) {
    // Both pointers must refer to live objects; their contents are moved out, so the caller should
    // not use them afterwards.
    korvane::run_upgrade_gui_window(std::move(*worker), std::move(*close_callback));
}
