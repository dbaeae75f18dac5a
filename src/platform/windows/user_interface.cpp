// The interactive window with its label infoLabel, and the message boxes.
//
// The window lives on a thread of its own with its own message loop, since the
// main thread runs the service's loop. Its window procedure never calls the
// service: it posts the request into the loop and answers Windows at once.
// The loop's thread talks to the window only by posted messages, so neither
// thread ever waits for the other, except Close, which waits for the window
// thread to end after asking it to take the window down.
#include "platform/user_interface.hpp"

#include <windows.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/service_control.hpp"
#include "platform/windows/console_output.hpp"
#include "platform/windows/names.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

using windows::Widen;

constexpr wchar_t kWindowClass[] = L"PbxCollectorForm";
constexpr wchar_t kStartText[] =
    L"pbxcollector is running in interactive mode. Use this mode only for debugging.";
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Sizes in pixels at 96 dots per inch; the program is not DPI-aware, so
// Windows scales the whole window on denser screens.
constexpr int kClientWidth = 257;
constexpr int kClientHeight = 68;
constexpr RECT kLabelPlace{7, 6, 7 + 215, 6 + 43};
constexpr COLORREF kLabelColour = RGB(0, 0, 255);
constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr int kLabelId = 1;
// Private messages from the loop's thread to the window thread.
constexpr UINT kShowLatestInfo = WM_APP + 1;
constexpr UINT kTakeDown = WM_APP + 2;

class WindowsUserInterface final : public UserInterface {
 public:
  explicit WindowsUserInterface(asio::io_context& io) : io_(io), info_(kStartText) {}
  ~WindowsUserInterface() override { Close(); }

  void SetInfo(std::string_view text) noexcept override {
    try {
      std::wstring wide = Widen(text);
      const std::lock_guard lock(infoMutex_);
      info_ = std::move(wide);
      if (window_ != nullptr)
        PostMessageW(window_, kShowLatestInfo, 0, 0);
    } catch (...) {
      // Only memory can run out here; the label then keeps its text.
    }
  }

  void ShowInteractiveWindow(ServiceEvents& events) override {
    if (thread_.joinable())
      return;
    events_ = &events;
    std::promise<DWORD> shown;
    std::future<DWORD> result = shown.get_future();
    thread_ = std::thread([this, shown = std::move(shown)]() mutable { RunWindow(shown); });
    const DWORD error = result.get();
    if (error != ERROR_SUCCESS) {
      thread_.join();
      throw windows::OsFailure("show", "the interactive window", error);
    }
    // The loop must stay alive while the window can still ask it to unload.
    keepLoop_.emplace(io_.get_executor());
  }

  void Close() noexcept override {
    if (!thread_.joinable())
      return;
    HWND window = nullptr;
    try {
      const std::lock_guard lock(infoMutex_);
      window = window_;
    } catch (const std::system_error&) {
      // A lock that fails leaves the window to the thread's own end.
    }
    if (window != nullptr)
      PostMessageW(window, kTakeDown, 0, 0);
    try {
      thread_.join();
    } catch (const std::system_error&) {
      // Only a thread that cannot be joined fails here: nothing is left to wait for.
    }
    keepLoop_.reset();
  }

  void ShowMessageBox(std::string_view text, int style) override {
    const std::wstring wide = Widen(text);
    if (MessageBoxW(nullptr, wide.c_str(), windows::kDisplayName,
                    MB_OK | static_cast<UINT>(style)) == 0) {
      throw windows::LastOsFailure("MessageBoxW", text);
    }
  }

  void TellRefusal(std::string_view reason, std::string_view advice) noexcept override {
    windows::TellPerson(reason, advice);
  }

 private:
  // The window thread: makes the window, shows it, paints it once, tells the
  // caller, then serves the window until it is taken down.
  void RunWindow(std::promise<DWORD>& shown) {
    const DWORD error = MakeWindow();
    shown.set_value(error);
    if (error != ERROR_SUCCESS)
      return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  DWORD MakeWindow() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowsUserInterface::WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return GetLastError();
    }
    RECT frame{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&frame, kWindowStyle, FALSE, 0);
    HWND window = CreateWindowExW(0, kWindowClass, windows::kDisplayName, kWindowStyle,
                                  CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                  frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (window == nullptr)
      return GetLastError();
    std::wstring text;
    {
      const std::lock_guard lock(infoMutex_);
      text = info_;
    }
    // SS_LEFT wraps at word boundaries; SS_NOPREFIX shows "&" as it is.
    label_ = CreateWindowExW(
        0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, kLabelPlace.left,
        kLabelPlace.top, kLabelPlace.right - kLabelPlace.left, kLabelPlace.bottom - kLabelPlace.top,
        window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kLabelId)), instance, nullptr);
    if (label_ == nullptr) {
      const DWORD error = GetLastError();
      DestroyWindow(window);
      return error;
    }
    SendMessageW(label_, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 FALSE);
    // The window gets its own taskbar button only now, as it is shown.
    SetWindowLongA(window, GWL_EXSTYLE, GetWindowLongA(window, GWL_EXSTYLE) | WS_EX_APPWINDOW);
    ShowWindow(window, SW_SHOWNORMAL);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    {
      const std::lock_guard lock(infoMutex_);
      window_ = window;
    }
    return ERROR_SUCCESS;
  }

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsUserInterface*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr)
      return DefWindowProcW(window, message, wParam, lParam);
    return self->Handle(window, message, wParam, lParam);
  }

  LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_CTLCOLORSTATIC:
        SetTextColor(reinterpret_cast<HDC>(wParam), kLabelColour);
        SetBkColor(reinterpret_cast<HDC>(wParam), kBackground);
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
      case WM_CLOSE:
        // The service decides; its unload takes the window down through Close.
        RequestStop(StopReason::kFromWindow);
        return 0;
      case WM_QUERYENDSESSION:
        // The service always refuses the session's end and only logs it.
        RequestStop(StopReason::kSessionEnding);
        return FALSE;
      case kShowLatestInfo:
        ShowLatestInfo();
        return 0;
      case kTakeDown:
        DestroyWindow(window);
        return 0;
      case WM_DESTROY: {
        const std::lock_guard lock(infoMutex_);
        window_ = nullptr;
        label_ = nullptr;
        PostQuitMessage(0);
        return 0;
      }
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  void RequestStop(StopReason reason) {
    ServiceEvents* events = events_;
    asio::post(io_, [events, reason] { events->OnStopRequest(reason); });
  }

  void ShowLatestInfo() {
    std::wstring text;
    {
      const std::lock_guard lock(infoMutex_);
      text = info_;
    }
    if (label_ != nullptr)
      SetWindowTextW(label_, text.c_str());
  }

  asio::io_context& io_;
  ServiceEvents* events_ = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepLoop_;
  std::thread thread_;
  // Guards the label's text and the window handle, which both threads read.
  std::mutex infoMutex_;
  std::wstring info_;
  HWND window_ = nullptr;
  HWND label_ = nullptr;
};

}  // namespace

std::unique_ptr<UserInterface> MakeUserInterface(asio::io_context& io) {
  return std::make_unique<WindowsUserInterface>(io);
}

}  // namespace pbx::platform
