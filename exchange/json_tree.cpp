#include "exchange/json_tree.hpp"

#include <array>
#include <unordered_map>

namespace orvane::exchange {

bool to_json(simdjson::dom::object object, Json& out, int max_depth) {
  if (max_depth < 1) return false;
  out = Json::object();
  auto& items = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  items.reserve(object.size());
  // Keys are looked up by the parser's own texts, which stay put while the
  // map grows. Small maps (every map the exchange or the program writes)
  // search their few keys; a big one gets an index.
  constexpr std::size_t kIndexFrom = 32;
  std::array<std::string_view, kIndexFrom> first_keys;
  std::unordered_map<std::string_view, std::size_t> index;
  for (auto [key, value] : object) {
    std::size_t at = items.size();
    if (index.empty()) {
      for (std::size_t i = 0; i < items.size(); ++i)
        if (first_keys[i] == key) at = i;
    } else if (const auto it = index.find(key); it != index.end()) {
      at = it->second;
    }
    if (at == items.size()) {
      items.emplace_back(std::string(key), nullptr);
      if (at < kIndexFrom) {
        first_keys[at] = key;
      } else {
        if (index.empty())
          for (std::size_t i = 0; i < kIndexFrom; ++i) index.emplace(first_keys[i], i);
        index.emplace(key, at);
      }
    }
    if (!to_json(value, items[at].second, max_depth - 1)) return false;
  }
  return true;
}

bool to_json(simdjson::dom::element element, Json& out, int max_depth) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::OBJECT:
      return to_json(element.get_object().value_unsafe(), out, max_depth);
    case Type::ARRAY: {
      if (max_depth < 1) return false;
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      const auto array = element.get_array().value_unsafe();
      items.reserve(array.size());
      for (auto item : array)
        if (!to_json(item, items.emplace_back(), max_depth - 1)) return false;
      return true;
    }
    case Type::DOUBLE:
      out = element.get_double().value_unsafe();
      return true;
    case Type::INT64:
      out = element.get_int64().value_unsafe();
      return true;
    case Type::UINT64:
      out = element.get_uint64().value_unsafe();
      return true;
    case Type::STRING:
      out = std::string(element.get_string().value_unsafe());
      return true;
    case Type::BOOL:
      out = element.get_bool().value_unsafe();
      return true;
    case Type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return true;
}

JsonRead read_json(std::string_view text, int max_depth) {
  // Kept per thread so that its buffers are reused; one that grew for a
  // big text is let go, so no thread holds that memory for good.
  constexpr std::size_t kKeptCapacity = 4u << 20;
  thread_local simdjson::dom::parser parser;
  JsonRead read;
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size(), true).get(root);
  if (error == simdjson::DEPTH_ERROR) {
    read.fault = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
  } else if (error == simdjson::NUMBER_ERROR) {
    read.fault = "a number that is malformed or beyond a double's range";
  } else if (error) {
    read.fault = std::string("text that is not JSON (") + simdjson::error_message(error) + ")";
  } else if (Json value; !to_json(root, value, max_depth)) {
    read.fault = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
  } else {
    read.value = std::move(value);
  }
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  return read;
}

}  // namespace orvane::exchange
