/*
 * Checks schema decoding from source text to filled records, and the exact wording and position of
 * its diagnostics. Three nested record types cover a single optional block, repeated labelled
 * blocks, and text, integer, bool and list fields. Each test passes source through Decode, which
 * parses it, applies the root schema and boils the outcome down to one string, empty on success.
 */
#include "platform/hcl2/decode.h"

#include <gtest/gtest.h>

namespace brenvix::hcl2 {
namespace {

struct Item {
  std::string Name;
  std::string Text;
};
struct Section {
  std::int64_t Count = 0;
  bool Flag = false;
  std::vector<std::string> Names;
  std::vector<Item> Items;
};
struct Root {
  std::optional<Section> Sec;
  std::string Title;
};

const Schema<Item>& ItemSchema() {
  static const Schema<Item> s = Schema<Item>().Label("name", &Item::Name).Attr("text", &Item::Text);
  return s;
}
// Blocks keeps a reference to the inner schema, not a copy, so that schema has to outlive this
// one. Function-local statics give both the lifetime of the program.
const Schema<Section>& SectionSchema() {
  static const Schema<Section> s = Schema<Section>()
                                       .Attr("count", &Section::Count, kRequired)
                                       .Attr("flag", &Section::Flag)
                                       .Attr("names", &Section::Names)
                                       .Blocks("item", &Section::Items, ItemSchema());
  return s;
}
const Schema<Root>& RootSchema() {
  static const Schema<Root> s =
      Schema<Root>().Block("sec", &Root::Sec, SectionSchema()).Attr("title", &Root::Title);
  return s;
}

// The rendered diagnostics, or "" when decoding succeeded.
std::string Decode(std::string_view src, Root& out) {
  auto f = Parse(src, "d.hcl");
  // The prefix keeps a syntax error in a test's source from passing for a decoding diagnostic.
  if (!f) return "parse: " + f.error().Message();
  Diagnostics diags;
  RootSchema().DecodeBody(f->body, out, diags);
  return diags.HasErrors() ? diags.Error() : "";
}

TEST(Hcl2Decode, FillsRecordsInFileOrder) {
  Root r;
  // The source gives most values in another type than the field's: a number for text, "12" for an
  // integer, "true" for a bool, and 2 inside a list of strings.
  ASSERT_EQ(Decode("title = 7\nsec {\n  count = \"12\"\n  flag = \"true\"\n  names = [\"a\", 2]\n"
                   "  item \"x\" { text = \"one\" }\n  item \"y\" {}\n}\n",
                   r),
            "");
  EXPECT_EQ(r.Title, "7");  // numbers become text
  ASSERT_TRUE(r.Sec);
  EXPECT_EQ(r.Sec->Count, 12);
  EXPECT_TRUE(r.Sec->Flag);
  EXPECT_EQ(r.Sec->Names, (std::vector<std::string>{"a", "2"}));
  ASSERT_EQ(r.Sec->Items.size(), 2u);
  EXPECT_EQ(r.Sec->Items[0].Name, "x");
  EXPECT_EQ(r.Sec->Items[0].Text, "one");
  EXPECT_EQ(r.Sec->Items[1].Name, "y");
  // text is optional, so an item without it is still added and its field stays empty.
  EXPECT_EQ(r.Sec->Items[1].Text, "");
}

TEST(Hcl2Decode, StrictSchemaDiagnostics) {
  // Ranges end one past the last character: in "  count = 1.5" the value fills columns 11 to 13
  // and is reported as 11-14. A missing argument is reported at the closing brace of its block.
  const struct {
    std::string_view src;
    std::string_view want;
  } cases[] = {
      {"bogus = 1\n", "d.hcl:1,1-6: Unsupported argument; An argument named \"bogus\" is not "
                      "expected here."},
      {"sec = 1\n", "d.hcl:1,1-4: Unsupported argument; An argument named \"sec\" is not "
                    "expected here. Did you mean to define a block of type \"sec\"?"},
      {"other {}\n", "d.hcl:1,1-6: Unsupported block type; Blocks of type \"other\" are not "
                     "expected here."},
      {"sec {\n}\n", "d.hcl:2,1-2: Missing required argument; The argument \"count\" is "
                     "required, but no definition was found."},
      {"sec { count = 1 }\nsec { count = 2 }\n",
       "d.hcl:2,1-4: Duplicate sec block; Only one sec block is allowed. Another was defined at "
       "d.hcl:1,1-4."},
      {"sec \"x\" { count = 1 }\n",
       "d.hcl:1,5-8: Extraneous label for sec; No labels are expected for sec blocks."},
      {"sec {\n  count = 1\n  item {}\n}\n",
       "d.hcl:3,3-7: Missing name for item; All item blocks must have 1 labels (name)."},
      {"sec {\n  count = 1.5\n}\n",
       "d.hcl:2,11-14: Unsuitable value type; Unsuitable value: value must be a whole number, "
       "between -9223372036854775808 and 9223372036854775807"},
      {"sec {\n  count = \"ten\"\n}\n",
       "d.hcl:2,11-16: Unsuitable value type; Unsuitable value: a number is required"},
      {"title = [\"a\"]\n", "d.hcl:1,9-14: Unsuitable value type; Unsuitable value: string "
                            "required"},
      {"title = null\n", "d.hcl:1,9-13: Unsuitable value type; Unsuitable value: value must "
                         "not be null"},
      {"title = \"${x}\"\n", "d.hcl:1,12-13: Variables not allowed; Variables may not be used "
                             "here."},
      {"bogus = 1\nmore = 2\n", "d.hcl:1,1-6: Unsupported argument; An argument named "
                                "\"bogus\" is not expected here., and 1 other diagnostic(s)"},
  };
  for (const auto& c : cases) {
    Root r;
    // Comparing the whole string also checks the number of diagnostics, since a second one would
    // add the "and 1 other" suffix. So the "${x}" case shows that a failed evaluation is not
    // followed by a conversion error for the null it returns.
    EXPECT_EQ(Decode(c.src, r), c.want) << c.src;
  }
}

}  // namespace
}  // namespace brenvix::hcl2
