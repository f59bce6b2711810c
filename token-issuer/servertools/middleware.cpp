/*
 * Builds the router handlers that run around a request's route. Each returned closure captures its
 * settings and calls Next() to run the rest of the chain. Some act before that call, so their
 * effect is in place when the route runs; error writing acts after it returns, recovery wraps it
 * in a try block, and timing leaves a deferred check behind.
 */
#include "token-issuer/servertools/middleware.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <exception>

#include "platform/core/json_writer.h"
#include "platform/core/saturating.h"
#include "platform/core/text.h"
#include "platform/core/uuid.h"

namespace brenvix::servertools {
namespace {

// Made once, on first use, and kept for the life of the process; the static's initialisation is
// thread-safe. The result is null when neither locale can be made, and ToLowerUTF8 then lowers
// ASCII letters only.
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

}  // namespace

std::string ToLowerUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  locale_t loc = UTF8Locale();
  for (std::size_t i = 0; i < in.size();) {
    const text::Utf8Char c = text::DecodeUtf8(in, i);
    if (!c.valid) {
      // Copies a single byte, so the loop counts on DecodeUtf8 giving a size of 1 here: a larger
      // size would drop bytes, and 0 would never end.
      out.push_back(in[i]);
    } else if (c.code_point < 0x80) {
      const char b = in[i];
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      // Maps one code point at a time without its neighbours, so a final "Σ" becomes "σ", not "ς".
      // The encoded length may change, which is why the text is not lowered in place.
      text::AppendUtf8(out,
                       static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.code_point), loc)));
    } else {
      out.append(in.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

http::HandlerFunc RequestSizeLimiter(std::int64_t limit) {
  return [limit](http::Exchange& ex) {
    // Only records the limit, so this step has to come before whatever reads the body.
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

bool UsableRequestID(std::string_view id) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below the
  // blank, as positive ones above 0x7f.
  return !id.empty() && id.size() <= kMaxRequestIDBytes &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

http::HandlerFunc RequestIDMiddleware(std::shared_ptr<const SpanAccess> tracer) {
  return [tracer](http::Exchange& ex) {
    std::string_view sent = ex.request().headers.Get(kRequestIDKey);
    // The id goes into every line of the request and back to the client:
    // one that no tracing system makes (a megabyte, control or non-ASCII
    // bytes) is replaced rather than copied.
    std::string id = UsableRequestID(sent) ? std::string(sent) : NewUUID();
    // Kept once, in the context, where the exchange's store finds it too.
    ex.SetContext(ex.context().WithValue(std::string(kRequestIDKey), std::move(id)));
    // The id was moved into the context, so it is read back from there. The pointer needs no null
    // check because the line above has just stored a string under this key.
    const std::string& kept = *ex.context().ValueAs<std::string>(kRequestIDKey);
    if (tracer) tracer->SetTag(ex.context(), kRequestIDHeader, kept);
    ex.SetHeader(kRequestIDHeader, kept);
    ex.Next();
  };
}

http::HandlerFunc TimingMiddleware(Duration minimum) {
  return [minimum](http::Exchange& ex) {
    auto entry = std::chrono::steady_clock::now();
    ex.Defer([entry, minimum](http::Exchange& e) {
      // The status is settled only after the handlers have run, hence the deferred check; answers
      // below 400 are not held.
      if (e.writer().Status() < 400) return;
      // Counted from entry, so the handlers' own time is part of the minimum: with 100 ms and 30
      // ms of work, about 70 ms remain. The saturating sum keeps a huge minimum from wrapping into
      // the past.
      auto until = SaturatingAdd(
          entry, std::chrono::duration_cast<std::chrono::steady_clock::duration>(minimum));
      if (until > std::chrono::steady_clock::now()) e.HoldUntil(until);
    });
    ex.Next();
  };
}

http::HandlerFunc NoCacheMiddleware() {
  return [](http::Exchange& ex) {
    // Set before the route runs, so a handler can still replace these values.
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
      // Passing the current exception on, rather than a caught type, covers thrown values that do
      // not derive from std::exception.
      http::AnswerPanic(ex, std::current_exception());
    }
  };
}

http::HandlerFunc ErrorWriterMiddleware() {
  return [](http::Exchange& ex) {
    // An exception from the rest of the chain leaves this handler here, and attached errors are
    // then not written.
    ex.Next();
    const std::vector<Error>& errors = ex.errors();
    if (errors.empty()) return;
    json::Writer w;
    // A single error is written as a bare object, two or more as an array of such objects.
    if (errors.size() > 1) w.BeginArray();
    for (const Error& e : errors) w.BeginObject().Key("error").String(e.Message()).EndObject();
    if (errors.size() > 1) w.EndArray();
    http::ResponseWriter& out = ex.writer();
    int status = out.Status();
    // HTTP allows no body with 1xx, 204 and 304, so the errors are dropped for these.
    if (status < 200 || status == 204 || status == 304) return;
    if (!out.Header().Has("Content-Type")) {
      out.Header().Set("Content-Type", "application/json; charset=utf-8");
    }
    out.Write(w.str());
  };
}

}  // namespace brenvix::servertools
