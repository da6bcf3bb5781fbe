// Reading shared types: the same JSON and XML strings yjs's toJSON()/toString()/toDelta() give.
#include <crdt/doc.hpp>
#include <crdt/encoding.hpp>
#include <gtest/gtest.h>

using namespace crdt;

namespace {
// A fragment <Para zeta alpha> with formatted XmlText, and a root text with formats and an embed.
const char* kXmlDoc =
    "011409000701017803045061726128000900047a657461017701312800090005616c70686101770161070009000606000903067374726f"
    "6e67027b7d84090404626f6c64860908067374726f6e67046e756c6c86090901610c7b2268726566223a2278227d84090a05206c696e6b"
    "86090f0161046e756c6cc4090f09100620706c61696e0601017401620474727565840917016884091802692084091a0574686572658109"
    "1f01c6091a091b0162046e756c6cc6091809190162046e756c6cc5092209190f7b22696d67223a22782e706e67227dc6092309190162"
    "04747275650109012001";
}  // namespace

// The same update is read twice over: as one string, where the name is lower-cased, and through
// the tree, where node_name() still gives "Para".
TEST(Types, XmlToStringLowerCasesNamesSortsAttributesAndWritesMarksAsTags) {
  Doc d(0);
  ASSERT_TRUE(d.apply_update(*from_hex(kXmlDoc)));
  auto x = d.get_xml_fragment("x");
  ASSERT_TRUE(x);
  // A mark with a value becomes a tag with attributes: the link's {"href":"x"} turns into
  // href="x". The link covers two runs of text that join inside one tag.
  EXPECT_EQ(x->to_string(), R"(<para alpha="a" zeta="1"><strong>bold</strong><a href="x"> link plain</a></para>)");
  auto kids = x->children();
  ASSERT_EQ(kids.size(), 1u);
  // std::get throws on another kind of child, and the reference points into kids, which has to
  // stay alive while el is used.
  auto& el = std::get<XmlElementRef>(kids[0]);
  EXPECT_EQ(el.node_name(), "Para");
  auto attrs = el.attributes();
  ASSERT_EQ(attrs.size(), 2u);
  // The update stores zeta before alpha, so index 0 shows that attributes() sorts by name as well.
  EXPECT_EQ(attrs[0].first, "alpha");
  EXPECT_EQ(*attrs[1].second.as_string(), "1");
}

TEST(Types, TextDeltaCarriesFormatsAndEmbeds) {
  Doc d(0);
  ASSERT_TRUE(d.apply_update(*from_hex(kXmlDoc)));
  auto t = d.get_text("t");
  ASSERT_TRUE(t);
  // The embed sits between "h" and "i" but adds nothing to the plain string; it shows up in the
  // delta alone.
  EXPECT_EQ(t->to_string(), "hi there");
  std::string delta = "[";
  for (auto& op : t->delta()) {
    // More than the opening bracket means an op was already written, so commas fall between ops
    // and not before the first.
    if (delta.size() > 1) delta += ",";
    AnyObject o;
    if (auto* s = std::get_if<std::string>(&op.insert)) object_set(o, "insert", Any(*s));
    if (auto* a = std::get_if<Any>(&op.insert)) object_set(o, "insert", *a);
    // Set after insert, because the expected JSON has the keys in that order. An op without
    // formats prints no attributes key, as the final "there" shows.
    object_set(o, "attributes", op.attributes);
    delta += to_json_string(Any(o));
  }
  delta += "]";
  EXPECT_EQ(delta,
            R"([{"insert":"h","attributes":{"b":true}},{"insert":{"img":"x.png"}},{"insert":"i ","attributes":{"b":true}},{"insert":"there"}])");
}

TEST(Types, MapAndArrayJsonKeepJavaScriptKeyOrderAndNesting) {
  Doc d(0);
  // m.set("b","two") ... n = nested map with x: [1,2]; then keys "10" and "2" set after the others.
  ASSERT_TRUE(d.apply_update(*from_hex(
      "010407002101016d0161012801016d016201770374776f2701016d016e012800070201780175027d017d020107010001")));
  auto m = d.get_map("m");
  ASSERT_TRUE(m);
  // The update still holds an item for "a" at clock 0, but its delete set covers it, so the key
  // must not be listed.
  EXPECT_EQ(m->keys(), (std::vector<std::string>{"b", "n"}));
  EXPECT_FALSE(m->get("a").has_value());  // deleted
  auto n = m->get("n");
  ASSERT_TRUE(n && n->as_map());
  auto x = n->as_map()->get("x");
  // x is a plain JSON array stored as one value, not a shared array, so it is read with as_any().
  ASSERT_TRUE(x && x->as_any());
  EXPECT_EQ(to_json_string(*x->as_any()), "[1,2]");
  EXPECT_EQ(to_json_string(m->to_json()), R"({"b":"two","n":{"x":[1,2]}})");
}
