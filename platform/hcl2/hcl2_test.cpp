/*
 * Tests parsing and constant evaluation on small inline sources: error positions, refused syntax,
 * template and heredoc text, block structure, the nesting limit and the growth of running time.
 * Syntax errors come from Parse as a rendered message, while variables and function calls parse
 * well and fail only in Evaluate, so the two kinds are tested apart. EvalAttr joins both steps for
 * the evaluation tests.
 */
#include "platform/hcl2/hcl2.h"

#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>

namespace brenvix::hcl2 {
namespace {

Value EvalAttr(std::string_view src, const std::string& name, std::string* error = nullptr) {
  auto f = Parse(src, "t.hcl");
  // The function returns a value, which rules out ASSERT_TRUE, so the failure is recorded here and
  // the next line leaves. The message after << is evaluated only when the check fails.
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return Value();
  for (const Attribute& a : f->body.attributes) {
    if (a.name != name) continue;
    Diagnostics d;
    Value v = Evaluate(*a.expr, d);
    // Callers that pass no error pointer notice a failed evaluation only through the null value it
    // returns.
    if (error) *error = d.HasErrors() ? d.Error() : "";
    return v;
  }
  ADD_FAILURE() << "no attribute " << name;
  return Value();
}

TEST(Hcl2Parse, ErrorsCarryFileLineAndColumn) {
  // In the first case the backslash is at column 7 and the q at column 8, so the range is 7-9 with
  // an exclusive end. In the last case é takes two bytes but one column, which gives 6-8 where
  // counting bytes would give 7-9.
  const struct {
    std::string_view src;
    std::string_view want;
  } cases[] = {
      {"a = \"x\\q\"\n", "t.hcl:1,7-9: Invalid escape sequence; The symbol \"q\" is not a valid "
                         "escape sequence selector."},
      {"a = 1\na = 2\n", "t.hcl:2,1-2: Attribute redefined; The argument \"a\" was already set "
                         "at t.hcl:1,1-2. Each argument may be set only once."},
      {"a = 1 b = 2\n",
       "t.hcl:1,7-8: Missing newline after argument; An argument definition must end with a "
       "newline."},
      {"}\n", "t.hcl:1,1-2: Argument or block definition required; An argument or block "
              "definition is required here."},
      {"b {\n  x = [1 2]\n}\n", "t.hcl:2,10-11: Missing item separator; Expected a comma to mark "
                                "the beginning of the next item."},
      // Columns count characters, not bytes.
      {"é = \"\\q\"\n", "t.hcl:1,6-8: Invalid escape sequence; The symbol \"q\" is not a valid "
                        "escape sequence selector."},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.src, "t.hcl");
    ASSERT_FALSE(f) << c.src;
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

TEST(Hcl2Parse, RefusesWhatConstantFilesCannotHold) {
  const std::string_view cases[] = {
      "a = 1 + 2\n",       "a = x ? 1 : 2\n", "a = [for x in y: x]\n",
      "a = \"%{if x}y%{endif}\"\n", "a = \"x\"[0]\n", "a = {for k, v in m: k => v}\n",
  };
  // Only the refusal is checked here, not the wording of the diagnostic.
  for (std::string_view src : cases) EXPECT_FALSE(Parse(src, "t.hcl")) << src;
}

TEST(Hcl2Eval, VariablesAndFunctionsAreRefused) {
  const struct {
    std::string_view src;
    std::string_view want;
  } cases[] = {
      {"a = var.x\n", "t.hcl:1,5-10: Variables not allowed; Variables may not be used here."},
      {"a = \"pre ${name} post\"\n",
       "t.hcl:1,12-16: Variables not allowed; Variables may not be used here."},
      {"a = upper(\"x\")\n",
       "t.hcl:1,5-15: Function calls not allowed; Functions may not be called here."},
      {"a = [\"ok\", env.HOME]\n", "t.hcl:1,12-20: Variables not allowed; Variables may not be "
                                   "used here."},
      {"a = \"${null}\"\n", ""},  // a lone interpolation yields its value, null included
      {"a = \"x${null}\"\n",
       "t.hcl:1,9-13: Invalid template interpolation value; The expression result is null. "
       "Cannot include a null value in a string template."},
  };
  for (const auto& c : cases) {
    std::string err;
    // The returned value is ignored because the error text decides each case, with "" standing for
    // success.
    EvalAttr(c.src, "a", &err);
    EXPECT_EQ(err, c.want) << c.src;
  }
}

TEST(Hcl2Eval, LiteralsTemplatesAndHeredocs) {
  EXPECT_EQ(EvalAttr("a = \"{name} and {x_1}\"\n", "a"), Value("{name} and {x_1}"));
  // A doubled $ or % before a brace stands for one literal character, while $x and $$ with no
  // brace after them stay as written.
  EXPECT_EQ(EvalAttr("a = \"$${x} %%{y} $x $$\"\n", "a"), Value("${x} %{y} $x $$"));
  EXPECT_EQ(EvalAttr("a = \"\\u00e9\\\\n\"\n", "a"), Value("é\\n"));
  EXPECT_EQ(EvalAttr("a = (\n  \"p\"\n)\n", "a"), Value("p"));
  // Without its sign this number is one above the largest int64, yet the negated result must still
  // equal the smallest int64.
  EXPECT_EQ(EvalAttr("a = -9223372036854775808\n", "a"),
            Value(Number::Int(std::numeric_limits<std::int64_t>::min())));
  EXPECT_EQ(EvalAttr("a = <<EOT\nno \\n escapes ${\"here\"}\nEOT\n", "a"),
            Value("no \\n escapes here\n"));
  // The lines are indented by 4 and 6 spaces. The shared 4 are removed, so y keeps 2.
  EXPECT_EQ(EvalAttr("a = <<-EOT\n    x\n      ${\"y\"}\n    EOT\n", "a"), Value("x\n  y\n"));
  EXPECT_EQ(EvalAttr("a = {x = 1, x = 2}\n", "a"), Value(Object{{"x", Number::Int(2)}}));
}

TEST(Hcl2Parse, BlocksKeepOrderLabelsAndRanges) {
  auto f = Parse("r \"a\" {\n}\nr b {}\ns {\n  t {\n    x = 1\n  }\n}\n", "m.hcl");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->body.blocks.size(), 3u);
  EXPECT_EQ(f->body.blocks[0].labels, std::vector<std::string>{"a"});
  EXPECT_EQ(f->body.blocks[1].labels, std::vector<std::string>{"b"});
  // The range runs from the type through the closing quote of the label: r is column 1 and "a"
  // fills columns 3 to 5, so the end is 6.
  EXPECT_EQ(f->body.blocks[0].def_range.String(), "m.hcl:1,1-6");
  const Body& s = *f->body.blocks[2].body;
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].body->attributes[0].name, "x");
  // The source has eight lines, and the outer block's closing brace stands alone on the last.
  EXPECT_EQ(s.end_range.String(), "m.hcl:8,1-2");
}

// A hostile file nests far deeper than any mapping would; it must fail
// with a diagnostic instead of exhausting the stack, whichever construct
// it nests.
TEST(Hcl2Parse, NestingDepthIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // With n = 3, "(" and ")" around "acme" give ((("acme"))). The unary case uses repeat alone
  // because a minus has nothing to close.
  auto nested = [&](std::string_view open, std::string_view inner, std::string_view close, int n) {
    return repeat(open, n) + std::string(inner) + repeat(close, n);
  };
  const struct {
    std::string name;
    std::function<std::string(int)> file;
  } cases[] = {
      {"parentheses", [&](int n) { return "team = " + nested("(", "\"acme\"", ")", n) + "\n"; }},
      {"tuples", [&](int n) { return "a = " + nested("[", "1", "]", n) + "\n"; }},
      {"objects", [&](int n) { return "a = " + nested("{x = ", "1", "}", n) + "\n"; }},
      {"interpolations", [&](int n) { return "a = " + nested("\"${", "\"x\"", "}\"", n) + "\n"; }},
      {"unary operators", [&](int n) { return "a = " + repeat("-", n) + "1\n"; }},
      {"blocks", [&](int n) { return nested("b {\n", "x = 1\n", "}\n", n); }},
  };
  for (const auto& c : cases) {
    // 400 lies below the limit of 500 and 10000 far above it, so the test shows that each
    // construct is bounded without fixing the exact level at which it is refused.
    EXPECT_TRUE(Parse(c.file(400), "deep.hcl")) << c.name << " 400 levels deep";
    auto f = Parse(c.file(10000), "deep.hcl");
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Message().starts_with("deep.hcl:")) << f.error().Message();
    EXPECT_NE(f.error().Message().find(
                  ": Nesting too deep; Blocks and expressions may be nested at most 500 levels "
                  "deep."),
              std::string::npos)
        << c.name << ": " << f.error().Message();
  }
}

// Reading is linear in the input: eight times the input costs about eight
// times the work, for many attributes in one block (a duplicate is looked
// up, not searched for among the earlier names), for a long line of many
// items (a position's column is not counted from the start of its line)
// and for an object of many keys (evaluated the same way). The shapes make
// what a search of all earlier items would cost weigh: names and keys of
// one length sharing a long prefix, items far apart on their line. Measured
// as the thread's CPU time, best of three, and compared within the run:
// linear work gives a ratio near 8, a search per item one near 64.
TEST(Hcl2Parse, WorkGrowsLinearlyWithTheInput) {
  auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  // Pads the number to eight digits, so 42 ends in 00000042 and all names with one prefix have
  // equal length. i must stay within eight digits or the unsigned subtraction wraps; the largest
  // used here is 7999.
  auto numbered = [](std::string_view prefix, int i) {
    std::string digits = std::to_string(i);
    return std::string(prefix) + std::string(240, 'x') + std::string(8 - digits.size(), '0') +
           digits;
  };
  const std::string blanks(100, ' ');
  const struct {
    std::string name;
    int n;
    std::function<std::string(int)> file;
  } cases[] = {
      {"attributes in one block", 1000,
       [&](int n) {
         std::string s = "m {\n";
         for (int i = 0; i < n; ++i)
           s += numbered("attribute_", i) + " = " + std::to_string(i) + "\n";
         return s + "}\n";
       }},
      {"items on one line", 500,
       [&](int n) {
         std::string s = "a = [";
         // Each item is 5 bytes plus 100 blanks, so 4000 items make a line of about 420,000 bytes.
         // The two-byte é makes columns differ from byte offsets.
         for (int i = 0; i < n; ++i) s += "\"\xc3\xa9\"," + blanks;
         return s + "]\n";
       }},
      {"keys of one object on one line", 1000,
       [&](int n) {
         std::string s = "a = {";
         for (int i = 0; i < n; ++i) s += numbered("key_", i) + " = 1, ";
         return s + "}\n";
       }},
      {"a failure at the end of a long line", 500,
       [&](int n) {
         std::string s = "a = [";
         for (int i = 0; i < n; ++i) s += "1," + blanks;
         // The first bracket closes the tuple and the second is out of place, so the parser has to
         // work out an error position at the very end of the line.
         return s + "]]\n";
       }},
  };
  for (const auto& c : cases) {
    auto cost = [&](int n) {
      // The source is built before the clock starts, so only reading and evaluating it are
      // measured.
      const std::string src = c.file(n);
      double best = 0;
      for (int round = 0; round < 3; ++round) {
        const double start = cpu_ns();
        auto f = Parse(src, "big.hcl");
        // The failing case is timed on parsing alone. So is the block case, since its attributes
        // sit inside m and this loop visits only those at the top level.
        if (f) {
          for (const Attribute& a : f->body.attributes) {
            Diagnostics d;
            (void)Evaluate(*a.expr, d);
          }
        }
        // Taken while f is still alive, so freeing the tree is not counted.
        const double spent = cpu_ns() - start;
        // The first round replaces the initial 0, which no measured time could otherwise beat.
        if (round == 0 || spent < best) best = spent;
      }
      return best;
    };
    const double small = cost(c.n), large = cost(8 * c.n);
    // 16 leaves linear work a factor of two for noise and is still well below the 64 of a
    // quadratic search.
    EXPECT_LT(large / small, 16) << c.name << ": " << small << " ns for " << c.n << ", " << large
                                 << " ns for " << 8 * c.n;
  }
}

}  // namespace
}  // namespace brenvix::hcl2
