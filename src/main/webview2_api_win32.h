// Our own declarations of the few WebView2 COM interfaces the Windows window
// uses, written from Microsoft's published interface identifiers and method
// order. A COM interface is a table of functions in declaration order, so
// every method up to the last one we call is declared, called or not; the
// ones we never call keep loose parameter types.
//
// Only the first version of each interface is declared, except the settings'
// third version (browser accelerator keys, runtime 91.0.864.35 and later), which
// is asked for with QueryInterface and may be missing.
#pragma once

#include <unknwn.h>
#include <windows.h>

namespace tervane::window::wv2 {

// {B96D755E-0319-4E92-A296-23436F46A1FC}
inline constexpr IID kIidEnvironment{
    0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr IID kIidEnvironmentCompletedHandler{
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr IID kIidControllerCompletedHandler{
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr IID kIidWebMessageReceivedHandler{
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
// {AB00B74C-15F1-4646-80E8-E76341D25D71}
inline constexpr IID kIidWebResourceRequestedHandler{
    0xAB00B74C, 0x15F1, 0x4646, {0x80, 0xE8, 0xE7, 0x63, 0x41, 0xD2, 0x5D, 0x71}};
// {B99369F3-9B11-47B5-BC6F-8E7895FCEA17}
inline constexpr IID kIidAddScriptCompletedHandler{
    0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
// {49511172-CC67-4BCA-9923-137112F4C4CC}
inline constexpr IID kIidExecuteScriptCompletedHandler{
    0x49511172, 0xCC67, 0x4BCA, {0x99, 0x23, 0x13, 0x71, 0x12, 0xF4, 0xC4, 0xCC}};
// {9ADBE429-F36D-432B-9DDC-F8881FBD76E3}
inline constexpr IID kIidNavigationStartingHandler{
    0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
// {D4C185FE-C81C-4989-97AF-2D3FA7AB5651}
inline constexpr IID kIidNewWindowRequestedHandler{
    0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
// {79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}
inline constexpr IID kIidProcessFailedHandler{
    0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
// {FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}
inline constexpr IID kIidSettings3{
    0xFDB5AB74, 0xAF33, 0x4854, {0x84, 0xF0, 0x0A, 0x63, 0x1D, 0xEB, 0x5E, 0xBA}};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kWebResourceContextAll = 0;
// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kMoveFocusProgrammatic = 0;
// COREWEBVIEW2_PROCESS_FAILED_KIND: the browser process (the web view is
// closed), the main frame's renderer (the page is replaced by an error page),
// the main frame's renderer not answering (it may recover). The other kinds
// (subframes, GPU, utility processes) are restarted by the runtime.
inline constexpr int kBrowserProcessExited = 0;
// processFailed answers this kind with Reload, and makes the web view again only if that call
// fails.
inline constexpr int kRenderProcessExited = 1;
inline constexpr int kRenderProcessUnresponsive = 2;

// Handed out by each add_ method through a pointer and taken by value by the matching remove_
// method, so its size of eight bytes is part of the call. addHandlers lets its registrations
// overwrite one token, which means a handler cannot be taken off singly afterwards; the
// registrations last as long as the web view.
struct EventToken {
    __int64 value;
};

// The interfaces name each other in their parameters, for example the completion handler below
// takes an Environment that is defined after it. Pointers to incomplete types are enough for that.
struct Environment;
struct Controller;
struct WebView;
struct WebResourceResponse;

// {4E8A3389-...}: ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
struct EnvironmentCompletedHandler : IUnknown {
    // The environment is lent for the length of the call: environmentReady takes its own reference
    // with AddRef before it keeps the pointer. On failure the pointer may be null, so both
    // arguments are checked.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Environment* environment) = 0;
};

// {6C4819F3-...}: ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
struct ControllerCompletedHandler : IUnknown {
    // Arrives some time after the request, when the window may already be closed. controllerReady
    // then closes a controller it was given, and takes E_ABORT without a window as a normal end,
    // not a failure.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Controller* controller) = 0;
};

// {B99369F3-...}: ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler
struct AddScriptCompletedHandler : IUnknown {
    // The id is what RemoveScriptToExecuteOnDocumentCreated takes. The host ignores it and uses
    // the result alone: a success here is what lets bridgeInstalled open the page.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// {49511172-...}: ICoreWebView2ExecuteScriptCompletedHandler; the value is
// the script's result as JSON.
struct ExecuteScriptCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR valueAsJson) = 0;
};

// {B96D755E-...}: ICoreWebView2Environment
struct Environment : IUnknown {
    // Asynchronous: the returned HRESULT only tells whether the work was started, and the outcome
    // comes through the handler. A caller has to deal with failure in both places, as
    // createWebView and controllerReady do. The runtime holds its own reference to the handler, so
    // the caller releases its own right after the call.
    virtual HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) = 0;
    // The content may be null for an answer without a body, as in serveFile's 404. The headers are
    // one string with lines parted by CR LF. The response comes back with a reference that the
    // caller releases once put_Response has been called.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode,
                                                                LPCWSTR reasonPhrase,
                                                                LPCWSTR headers,
                                                                WebResourceResponse** response) = 0;
};

// {4D00C0D1-9434-4EB6-8078-8697A560334F}: ICoreWebView2Controller
struct Controller : IUnknown {
    // The three IUnknown methods take slots 0 to 2 of the function table, so this one is slot 3,
    // put_Bounds is slot 6 and Close is slot 24. Leaving out or moving a single line shifts all
    // that follow, and a call would then land in another function without a compile error.
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    // The rectangle is in the parent window's client coordinates and is passed by value. The web
    // view does not follow the window's size by itself, so fitToWindow has to hand it the client
    // area again.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
    // Loose types keep the table right because only the slot and the argument sizes matter: an
    // IUnknown pointer is as wide as a pointer to the exact handler type. Before calling such a
    // method, give it the exact type, since the runtime calls Invoke on what it receives.
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
    // The reason is an enumeration in the runtime's interface; int has the same size, so plain
    // constants can be passed.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Shuts the web view down whatever references are still held, so dropWebView calls it before
    // releasing its pointers. It can pump messages, which is why the host does not call it from
    // inside a process failure event.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // Returns a reference of its own, which dropWebView releases separately from the controller's.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** webView) = 0;
};

// {0F99A40C-E962-4207-9E92-E3D542EFF849}: ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedEventArgs : IUnknown {
    // As with the other LPWSTR out parameters here, the runtime allocates the string and the
    // caller frees it with CoTaskMemFree. pageMessage checks this address first, and reads the
    // message only if it begins with the page's root.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
    // Fails if the page posted something other than a string, such as an object. The bridge posts
    // text, so pageMessage logs such a message and drops it.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// {57213F19-...}: ICoreWebView2WebMessageReceivedEventHandler
struct WebMessageReceivedHandler : IUnknown {
    // The arguments are meant for use during the call. pageMessage therefore copies the text and
    // queues the copy, and does not keep args for the later task.
    virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender,
                                             WebMessageReceivedEventArgs* args) = 0;
};

// {97055CD4-512C-4264-8B5F-E3F446CEA6A5}: ICoreWebView2WebResourceRequest
struct WebResourceRequest : IUnknown {
    // The full address with any query. serveFile cuts the page root from the front and everything
    // from the first ? or #, so root + "a.js?v=1" is looked up as "a.js".
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};

// {AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}: ICoreWebView2WebResourceResponse
// (only passed back to the runtime, never called)
struct WebResourceResponse : IUnknown {};

// {453E667F-12C7-49D4-BE6D-DDBE7956F57A}: ICoreWebView2WebResourceRequestedEventArgs
struct WebResourceRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Request(WebResourceRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Response(WebResourceResponse** response) = 0;
    // If no response is set, the runtime carries on with the request in its usual way. serveFile
    // returns like that when the address cannot be read or the environment is gone; a file that is
    // merely missing gets a 404 instead.
    virtual HRESULT STDMETHODCALLTYPE put_Response(WebResourceResponse* response) = 0;
};

// {AB00B74C-...}: ICoreWebView2WebResourceRequestedEventHandler
struct WebResourceRequestedHandler : IUnknown {
    // Raised only for addresses that match a filter added with AddWebResourceRequestedFilter. The
    // host takes no deferral, so the response has to be set before Invoke returns.
    virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender,
                                             WebResourceRequestedEventArgs* args) = 0;
};

// {5B495469-E119-438A-9B18-7604F25F2E49}: ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
    // Has to be set while the event is being handled; once Invoke has returned, the navigation
    // goes ahead.
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// {9ADBE429-...}: ICoreWebView2NavigationStartingEventHandler (top document
// and frames alike)
struct NavigationStartingHandler : IUnknown {
    // Both navigation events of WebView take this type, so addHandlers registers one object twice;
    // each registration holds its own reference.
    virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender,
                                             NavigationStartingEventArgs* args) = 0;
};

// {34ACB11C-FC37-4418-9132-F9C21D1EAFB9}: ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(IUnknown*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(IUnknown**) = 0;
    // TRUE with no put_NewWindow call means that no window opens. Left at FALSE, the runtime would
    // open a popup window of its own.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// {D4C185FE-...}: ICoreWebView2NewWindowRequestedEventHandler
struct NewWindowRequestedHandler : IUnknown {
    // Like the other event handlers, this takes the sender and then one args pointer.
    // Wv2Shell::eventHandler relies on that shape to build them all from one template.
    virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender,
                                             NewWindowRequestedEventArgs* args) = 0;
};

// {8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}: ICoreWebView2ProcessFailedEventArgs
struct ProcessFailedEventArgs : IUnknown {
    // The enumeration is written as an int. processFailed starts with -1, so a failed read matches
    // none of the named kinds and ends in its default case.
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// {79E0AEA4-...}: ICoreWebView2ProcessFailedEventHandler
struct ProcessFailedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, ProcessFailedEventArgs* args) = 0;
};

// {E562E4F0-D7FA-43AC-8D71-C05150499F00}: ICoreWebView2Settings
struct Settings : IUnknown {
    // The eighteen methods of this interface fill slots 3 to 20. All of them are needed, even
    // those after put_IsZoomControlEnabled, because Settings3 inherits this table and its own
    // methods start at slot 21.
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
    // On by default and left so: without it the page's postMessage calls would not reach
    // pageMessage.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

// {FDB5AB74-...}: ICoreWebView2Settings3, after ICoreWebView2Settings2's
// user agent pair.
struct Settings3 : Settings {
    virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) = 0;
    // Slot 24, which the table of an older runtime's settings object does not have. Call it only
    // through a pointer that QueryInterface returned for kIidSettings3; casting a Settings pointer
    // instead would call past the end of the table.
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

// {76ECEACB-0462-4D94-AC83-423A6793775E}: ICoreWebView2
struct WebView : IUnknown {
    // The returned object carries a reference to release. Changed settings take effect with the
    // next navigation, so applySettings runs before the first Navigate.
    virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Success means only that the navigation has begun. The address passes through
    // NavigationStarting like any other, so it has to lie under the page root or
    // navigationStarting cancels it.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* handler,
                                                             EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken) = 0;
    // A separate event from add_NavigationStarting, which covers the top document only; without
    // this registration a frame could load another address unchecked.
    virtual HRESULT STDMETHODCALLTYPE
    add_FrameNavigationStarting(NavigationStartingHandler* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedHandler* handler,
                                                        EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) = 0;
    // Applies to documents created after the script is in place, which is why the page is opened
    // from the completion handler. The script runs in frames as well, so controllerReady wraps the
    // bridge in a test for the top window.
    virtual HRESULT STDMETHODCALLTYPE
    AddScriptToExecuteOnDocumentCreated(LPCWSTR script, AddScriptCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    // The completion handler may be null: we need no script's result.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) = 0;
    // Starts the page from its beginning in the same web view. Handlers, settings and the document
    // start script stay in force, so the bridge is there again without another installation.
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* handler,
                                                             EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* handler,
                                                             EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*,
                                                                           EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebResourceRequestedHandler* handler,
                                                               EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken) = 0;
    // Needed besides add_WebResourceRequested: without a matching filter the event is not raised.
    // The * stands for any run of characters, so the page root followed by * covers each file
    // below it. This is slot 57, the last one the host calls, so the table can end here.
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                    int resourceContext) = 0;
};

}  // namespace tervane::window::wv2
