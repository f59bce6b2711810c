#include "token-issuer/servertools/middleware.h"

#include <clocale>
#include <cwctype>
#include <exception>

#include "platform/core/json_writer.h"
#include "platform/core/saturating.h"
#include "platform/core/uuid.h"

namespace brenvix::servertools {
namespace {

locale_t UTF8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i`; 0 bytes consumed when it is invalid.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

}  // namespace

std::string ToLowerUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = UTF8Locale();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUTF8(text, i, &cp);
    if (n == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else if (loc != static_cast<locale_t>(nullptr)) {
      AppendUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

http::HandlerFunc RequestSizeLimiter(std::int64_t limit) {
  return [limit](http::Exchange& ex) {
    ex.request().body_limit = limit;
    ex.Next();
  };
}

http::HandlerFunc ServerSpanNameMiddleware(std::shared_ptr<const SpanAccess> tracer) {
  return [tracer](http::Exchange& ex) {
    if (tracer) tracer->SetOperationName(ex.context(), "http_server.request");
    ex.Next();
  };
}

http::HandlerFunc RequestIDMiddleware(std::shared_ptr<const SpanAccess> tracer) {
  return [tracer](http::Exchange& ex) {
    std::string id(ex.request().headers.Get(kRequestIDKey));
    if (id.empty()) id = NewUUID();
    ex.Set(std::string(kRequestIDKey), id);
    ex.SetContext(ex.context().WithValue(std::string(kRequestIDKey), id));
    ex.SetHeader(kRequestIDHeader, id);
    if (tracer) tracer->SetTag(ex.context(), kRequestIDHeader, id);
    ex.Next();
  };
}

http::HandlerFunc TimingMiddleware(Duration minimum) {
  return [minimum](http::Exchange& ex) {
    auto entry = std::chrono::steady_clock::now();
    ex.Defer([entry, minimum](http::Exchange& e) {
      if (e.writer().Status() < 400) return;
      auto until = SaturatingAdd(
          entry, std::chrono::duration_cast<std::chrono::steady_clock::duration>(minimum));
      if (until > std::chrono::steady_clock::now()) e.HoldUntil(until);
    });
    ex.Next();
  };
}

http::HandlerFunc NoCacheMiddleware() {
  return [](http::Exchange& ex) {
    http::Headers& h = ex.writer().Header();
    h.Set("Expires", "0");
    h.Set("Cache-Control", "no-store, no-cache, must-revalidate, private");
    h.Set("Pragma", "no-cache");
    h.Set("X-Content-Type-Options", "nosniff");
    ex.Next();
  };
}

http::HandlerFunc LowercasePathParamsMiddleware(std::vector<std::string> names) {
  return [names = std::move(names)](http::Exchange& ex) {
    for (http::PathParam& p : ex.params()) {
      for (const std::string& name : names) {
        if (p.key == name) {
          p.value = ToLowerUTF8(p.value);
          break;
        }
      }
    }
    ex.Next();
  };
}

http::HandlerFunc RecoveryMiddleware() {
  return [](http::Exchange& ex) {
    try {
      ex.Next();
    } catch (...) {
      http::AnswerPanic(ex, std::current_exception());
    }
  };
}

http::HandlerFunc ErrorWriterMiddleware() {
  return [](http::Exchange& ex) {
    ex.Next();
    const std::vector<Error>& errors = ex.errors();
    if (errors.empty()) return;
    json::Writer w;
    if (errors.size() > 1) w.BeginArray();
    for (const Error& e : errors) w.BeginObject().Key("error").String(e.Message()).EndObject();
    if (errors.size() > 1) w.EndArray();
    http::ResponseWriter& out = ex.writer();
    int status = out.Status();
    if (status < 200 || status == 204 || status == 304) return;
    if (!out.Header().Has("Content-Type")) {
      out.Header().Set("Content-Type", "application/json; charset=utf-8");
    }
    out.Write(w.str());
  };
}

}  // namespace brenvix::servertools
