#include "errorutil/errorutil.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http/headers.h"
#include "platform/utf8.h"

namespace botshelf::errorutil {
namespace {

// The media type of a header value: the part before the first ";", without blanks.
std::string_view MediaType(std::string_view v) {
  return ascii::TrimBlanks(v.substr(0, v.find(';')));
}

// XML character data. Characters XML 1.0 cannot carry (most control characters, U+FFFE,
// U+FFFF) and invalid UTF-8 bytes become U+FFFD; line breaks and tabs are written as character
// references so that they survive attribute-value and line-end normalisation.
void AppendXMLText(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out.append("&amp;");
          break;
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        case '"':
          out.append("&#34;");
          break;
        case '\'':
          out.append("&#39;");
          break;
        case '\t':
          out.append("&#x9;");
          break;
        case '\n':
          out.append("&#xA;");
          break;
        case '\r':
          out.append("&#xD;");
          break;
        default:
          if (c < 0x20) {
            out.append("\xEF\xBF\xBD");
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8::ValidSequence(s.substr(i), cp);
    if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) {
      out.append("\xEF\xBF\xBD");
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void AppendXMLElement(std::string& out, std::string_view name, std::string_view text) {
  out.push_back('<');
  out.append(name);
  out.push_back('>');
  AppendXMLText(out, text);
  out.append("</");
  out.append(name);
  out.push_back('>');
}

// Where the body has a character reference to a character XML does not allow (U+0000 and
// most other controls, surrogates, U+FFFE, U+FFFF, past U+10FFFF). pugixml takes the
// references it recognises (`&#` digits `;` and `&#x` hex digits `;`) whatever their value,
// wrapping past 32 bits: a reference to U+0000 would end the node's text there, and one past
// the range would stand for another character. Character data sections and comments hold no
// references.
std::optional<std::size_t> IllegalCharReference(std::string_view body) {
  auto legal = [](uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
  };
  std::size_t i = 0;
  while ((i = body.find_first_of("&<", i)) != std::string_view::npos) {
    const std::string_view rest = body.substr(i);
    if (rest.starts_with("<![CDATA[") || rest.starts_with("<!--")) {
      const std::string_view end = rest[2] == '[' ? "]]>" : "-->";
      const std::size_t close = body.find(end, i);
      if (close == std::string_view::npos) return std::nullopt;  // the parser refuses it
      i = close + end.size();
      continue;
    }
    if (!rest.starts_with("&#")) {
      ++i;
      continue;
    }
    const bool hex = rest.size() > 2 && rest[2] == 'x';
    std::size_t j = hex ? 3 : 2;
    uint32_t value = 0;
    bool too_big = false;
    for (; j < rest.size(); ++j) {
      const int digit = ascii::HexValue(rest[j]);
      if (digit < 0 || (!hex && digit > 9)) break;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      if (value > 0x10FFFF) {
        too_big = true;
        value = 0x110000;  // stays past the range, without overflowing
      }
    }
    const bool reference = j > (hex ? 3u : 2u) && j < rest.size() && rest[j] == ';';
    if (reference && (too_big || !legal(value))) return i;
    i += 2;
  }
  return std::nullopt;
}

errors::Status DecodeXML(std::string_view body, std::span<const json::Slot> slots) {
  if (auto at = IllegalCharReference(body)) {
    return errors::Fail("xml: illegal character reference at offset " + std::to_string(*at));
  }
  pugi::xml_document doc;
  // Whitespace-only text is kept: "<Prefix> </Prefix>" names a blank prefix.
  pugi::xml_parse_result res = doc.load_buffer(
      body.data(), body.size(),
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration, pugi::encoding_utf8);
  if (!res) {
    return errors::Fail("xml: " + std::string(res.description()) + " at offset " +
                        std::to_string(res.offset));
  }
  // The text is read as UTF-8; in any other encoding it would be stored changed.
  if (pugi::xml_node decl = doc.first_child(); decl.type() == pugi::node_declaration) {
    std::string_view encoding = decl.attribute("encoding").value();
    // A body of ASCII bytes reads the same in UTF-8 whatever it declares (US-ASCII, Latin-1,
    // ...); writers that declare ASCII send every other character as a reference.
    auto ascii_only = [&] {
      return std::all_of(body.begin(), body.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (!encoding.empty() && !ascii::EqualFold(encoding, "UTF-8") && !ascii_only()) {
      return errors::Fail("xml: encoding \"" + std::string(encoding) +
                          "\" is not supported: send UTF-8");
    }
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return errors::Fail("xml: no element found");
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    const json::Slot* slot = nullptr;
    for (const auto& s : slots) {
      if (s.name == name) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) continue;
    // The element's own character data; nested elements are not part of the value.
    std::string text;
    for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
    }
    if (auto st = json::SetText(*slot, std::move(text)); !st) {
      return errors::Fail(errors::Wrap("xml", st.error()));
    }
  }
  return {};
}

errors::Status DecodeForm(std::string_view body, std::span<const json::Slot> slots) {
  std::vector<bool> seen(slots.size(), false);
  errors::Status status;
  http::ForEachQueryPair(body, [&](std::string_view raw_key, std::string_view raw_value) {
    std::string key = http::DecodeQueryPart(raw_key);
    size_t i = 0;
    while (i < slots.size() && slots[i].name != key) ++i;
    if (i == slots.size()) {
      status = errors::Fail("form: unknown field \"" + key + "\"");
      return false;
    }
    const json::Slot& slot = slots[i];
    // As with query strings, the first value of a single-valued field counts.
    if (slot.kind != json::Kind::kStringList && seen[i]) return true;
    seen[i] = true;
    if (auto st = json::SetText(slot, http::DecodeQueryPart(raw_value)); !st) {
      status = errors::Fail(errors::Wrap("form", st.error()));
      return false;
    }
    return true;
  });
  return status;
}

}  // namespace

errors::Status ErrResponse::Render(http::ResponseWriter&, http::Request& r) const {
  SetStatus(r, HTTPStatusCode);
  return {};
}

void ErrResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("status").String(StatusText);
  if (!ErrorText.empty()) w.Key("error").String(ErrorText);
  w.EndObject();
}

ErrResponse ErrInvalidRequest(errors::Error err) {
  std::string text = err ? err.Message() : std::string();
  return ErrResponse{std::move(err), 400, "invalid request", std::move(text)};
}

ErrResponse ErrInternal(errors::Error err) {
  std::string text = err ? err.Message() : std::string();
  return ErrResponse{std::move(err), 500, "internal server error", std::move(text)};
}

void SetStatus(http::Request& r, int status) { r.ctx.Set(StatusKey, status); }

std::optional<int> RecordedStatus(const http::Request& r) {
  if (const int* s = r.ctx.Get(StatusKey)) return *s;
  return std::nullopt;
}

bool WantsXML(const http::Request& r) {
  std::string_view accept = r.header.Get("Accept");
  accept = accept.substr(0, accept.find(','));
  std::string_view type = MediaType(accept);
  return type == "application/xml" || type == "text/xml";
}

void WriteError(http::ResponseWriter& w, http::Request& r, const ErrResponse& e) {
  (void)e.Render(w, r);
  int status = RecordedStatus(r).value_or(e.HTTPStatusCode);
  if (!WantsXML(r)) {
    std::string buf;
    json::Writer jw(buf);
    e.WriteJSON(jw);
    WriteJSONBody(w, r, std::move(buf));
    return;
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ErrResponse>";
  // Err only marks that there is an underlying error; it repeats the text the client may see
  // and never the underlying error's own text, which can be internal.
  if (e.Err) AppendXMLElement(body, "Err", e.ErrorText);
  char num[16];
  auto conv = std::to_chars(num, num + sizeof num, e.HTTPStatusCode);
  AppendXMLElement(body, "HTTPStatusCode", std::string_view(num, conv.ptr - num));
  AppendXMLElement(body, "StatusText", e.StatusText);
  AppendXMLElement(body, "ErrorText", e.ErrorText);
  body.append("</ErrResponse>");
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void WriteJSONBody(http::ResponseWriter& w, const http::Request& r, std::string json) {
  json.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(RecordedStatus(r).value_or(200));
  w.Write(std::move(json));
}

errors::Status DecodeBodySlots(const http::Request& r, std::span<const json::Slot> slots) {
  std::string_view type = MediaType(r.header.Get("Content-Type"));
  if (type == "application/json" || type == "text/javascript") {
    return json::DecodeSlots(r.body, slots);
  }
  if (type == "application/xml" || type == "text/xml") return DecodeXML(r.body, slots);
  if (type == "application/x-www-form-urlencoded") return DecodeForm(r.body, slots);
  // One fixed text, whatever the client sent; it names what can be decoded.
  return errors::Fail(
      "unable to decode the request body: its Content-Type is missing or not one of "
      "application/json, text/javascript, application/xml, text/xml, "
      "application/x-www-form-urlencoded");
}

}  // namespace botshelf::errorutil
