#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/httpx/json_writer.h"

namespace result {

// The envelope of every answer that reaches the endpoint logic.
template <class T>
struct ResponseBean {
  bool Success = false;
  uint32_t Code = 0;
  std::string_view Msg;
  const T* Data = nullptr;  // null is written as JSON null
};

// Stands in for the data type of envelopes that never carry data.
struct NoData {};

template <class T>
void WriteJson(platform::httpx::JsonWriter& w, const ResponseBean<T>& bean) {
  w.BeginObject();
  w.Key("success");
  w.Bool(bean.Success);
  w.Key("code");
  w.Uint(bean.Code);
  w.Key("msg");
  w.String(bean.Msg);
  w.Key("data");
  if (bean.Data != nullptr) {
    if constexpr (std::is_same_v<T, NoData>) {
      w.Null();
    } else {
      WriteJson(w, *bean.Data);
    }
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace result
