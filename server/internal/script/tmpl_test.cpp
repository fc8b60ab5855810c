/*
 * These tests drive render from template text to output or error, using one sample record that
 * single tests empty field by field. Successful templates are compared with their exact output.
 * Failing ones must return an error with the template's name in front, and one test also checks
 * the line number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/writer.h"

namespace script {
namespace {

// The two products leave different fields empty: the first has no Notes, the second no
// SellingPoints, Price or Image. That lets one range reach both branches of {{if .Notes}} and
// shows that an empty field still keeps its separating space when a product is printed whole.
promptData sampleData() {
  promptData d;
  d.Products = "- 砂锅（价格：九十九元）";
  types::Product a;
  a.ID = "p1";
  a.Title = "砂锅";
  a.SellingPoints = "耐高温";
  a.Price = "99";
  a.Image = "a.jpg";
  types::Product b;
  b.ID = "p2";
  b.Title = "汤勺";
  b.Notes = "送勺架";
  d.ProductList = {a, b};
  d.RuleName = "小美";
  d.DurationMin = 10;
  d.Tone = std::string(kDefaultTone);
  return d;
}

TEST(Render, ExecutesTable) {
  struct Case {
    std::string name, tmpl, want;
  };
  const std::string tone(kDefaultTone);
  for (const auto& c : std::vector<Case>{
           {"plain text", "没有占位符", "没有占位符"},
           {"fields", "{{.RuleName}}|{{ .DurationMin }}|{{.Tone}}", "小美|10|" + tone},
           {"product block", "{{.Products}}", "- 砂锅（价格：九十九元）"},
           {"range over products", "{{range .ProductList}}[{{.ID}} {{.Title}} {{.Price}}]{{end}}",
            "[p1 砂锅 99][p2 汤勺 ]"},
           {"if inside range", "{{range .ProductList}}{{.Title}}{{if .Notes}}({{.Notes}}){{else}}-{{end}};{{end}}",
            "砂锅-;汤勺(送勺架);"},
           {"trim markers", "A  \n {{- .RuleName -}} \n  B", "A小美B"},
           {"minus without space is not a trim", "A {{.RuleName}} B", "A 小美 B"},
           {"comment", "A{{/* 这里是注释 */}}B{{- /* trimmed */ -}}  C", "ABC"},
           {"dot in range", "{{range .ProductList}}{{.}};{{end}}", "{p1 砂锅 耐高温 99  a.jpg};{p2 汤勺   送勺架 };"},
           {"list printed plainly", "{{.ProductList}}", "[{p1 砂锅 耐高温 99  a.jpg} {p2 汤勺   送勺架 }]"},
           {"root from inside range", "{{range .ProductList}}{{$.RuleName}}{{end}}", "小美小美"},
           {"if on numbers and lists", "{{if .DurationMin}}有{{end}}{{if .ProductList}}列{{end}}", "有列"},
           {"literal closing braces in text", "a }} b", "a }} b"},
       }) {
    auto got = render(c.tmpl, sampleData());
    // ASSERT guards the dereference below; a failure ends the whole test, so later rows do not
    // run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Render, ElseIfAndEmptyRange) {
  promptData d = sampleData();
  // The else-if becomes an if nested in the else part of the first, and the single {{end}} closes
  // both.
  const std::string t = "{{if .Products}}P{{else if .RuleName}}R{{else}}N{{end}}";
  EXPECT_EQ(*render(t, d), "P");
  // The changes to d build up: R is reached only once Products is empty, and N only once RuleName
  // is empty too.
  d.Products.clear();
  EXPECT_EQ(*render(t, d), "R");
  d.RuleName.clear();
  EXPECT_EQ(*render(t, d), "N");
  d.ProductList.clear();
  EXPECT_EQ(*render("{{range .ProductList}}x{{else}}无商品{{end}}", d), "无商品");
  d.DurationMin = 0;
  EXPECT_EQ(*render("{{if .DurationMin}}x{{else}}零{{end}}", d), "零");
}

TEST(Render, FailsTable) {
  // Most rows break a single rule. Inside range dot is the product, so {{.RuleName}} fails there
  // and would need {{$.RuleName}}, while {{.Title}} fails outside it. {{else if}} may continue an
  // if but not a range, and field names are case-sensitive.
  for (const std::string t : {
           "{{.Nope}}",
           "{{.RuleName",
           "{{range .ProductList}}{{.Title}}",
           "{{end}}",
           "{{if .Tone}}a{{else}}b{{else}}c{{end}}",
           "{{else}}",
           "{{with .Tone}}x{{end}}",
           "{{template \"x\"}}",
           "{{printf \"%s\" .Tone}}",
           "{{len .ProductList}}",
           "{{.Tone | printf}}",
           "{{.RuleName .Tone}}",
           "{{}}",
           "{{ }}",
           "{{\"text\"}}",
           "{{42}}",
           "{{$x := .Tone}}",
           "{{/* unclosed comment }}",
           "{{/* comment */ .Tone}}",
           "{{range .ProductList}}{{.RuleName}}{{end}}",
           "{{range .ProductList}}{{.Nope}}{{end}}",
           "{{.ProductList.Title}}",
           "{{.Title}}",
           "{{range .Products}}x{{end}}",
           "{{range .ProductList}}x{{else if .Tone}}y{{end}}",
           "{{if}}x{{end}}",
           "{{if .Tone .RuleName}}x{{end}}",
           "{{end extra}}",
           "{{.rulename}}",
       }) {
    // The sample data is complete, so an error here comes from parsing the template and not from a
    // missing value.
    auto got = render(t, sampleData());
    EXPECT_FALSE(got.ok()) << t << " gave " << (got.ok() ? *got : "");
    // EXPECT lets the loop go on to the next row, so the error may be read only after this check.
    if (!got.ok()) {
      EXPECT_TRUE(got.error().text().starts_with("template: script:")) << got.error().text();
    }
  }
  // A misspelt field fails even where it would not run.
  EXPECT_FALSE(render("{{if .Products}}{{else}}{{.Nope}}{{end}}", sampleData()).ok());
}

TEST(Render, ErrorNamesTheLine) {
  auto got = render("第一行\n第二行{{.Nope}}", sampleData());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("script:2:"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace script
