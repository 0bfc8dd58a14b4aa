// Small helpers shared by the WebView2 window and its loader: UTF-8 and
// UTF-16 text, HRESULTs, COM handler objects.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tervane::window::wv2 {

inline std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

inline std::string hresultText(HRESULT result) {
    char text[16];
    wsprintfA(text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// A COM object around a callable: the runtime's completion and event handlers.
// No exception leaves Invoke: the runtime that calls it is not C++, and a
// throwing handler answers E_FAIL instead.
template <class Interface, class... Args>
class Callback final : public Interface {
public:
    Callback(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&refs_);
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return fn_(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    ~Callback() = default;
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    LONG refs_ = 1;
};

template <class T>
void release(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

}  // namespace tervane::window::wv2
