import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Widgets

// The rule dialog's form filled from rule lines: type, payload, target and
// flags per line, the start for a new rule, and a new fill only for a rule
// that differs from the last one.
Item {
    id: window
    width: 480
    height: 480

    RuleDialogForm { id: form; width: 400 }

    TestCase {
        name: "RuleDialogForm"
        when: windowShown

        function shown(name) { return findChild(form, name) }

        function test_fill_data() {
            return [
                { tag: "new rule", rule: null, type: "DOMAIN", content: "", target: "DIRECT", flags: false },
                { tag: "domain suffix", rule: { id: 1, value: "DOMAIN-SUFFIX,example.com,DIRECT" },
                  type: "DOMAIN-SUFFIX", content: "example.com", target: "DIRECT", flags: false },
                { tag: "ip-cidr with no-resolve", rule: { id: 2, value: "IP-CIDR,10.0.0.0/8,Proxy,no-resolve" },
                  type: "IP-CIDR", content: "10.0.0.0/8", target: "Proxy", flags: true, noResolve: true, src: false },
                { tag: "unknown keyword", rule: { id: 3, value: "NOPE,a.com,REJECT" },
                  type: "DOMAIN", content: "a.com", target: "REJECT", flags: false },
                { tag: "payload with commas", rule: { id: 4, value: "AND,((DOMAIN,a),(NETWORK,UDP)),REJECT" },
                  type: "AND", content: "((DOMAIN,a),(NETWORK,UDP))", target: "REJECT", flags: false },
                { tag: "rule set: empty payload", rule: { id: 5, value: "RULE-SET,ads,REJECT,src" },
                  type: "RULE-SET", content: "", target: "REJECT", flags: true, noResolve: false, src: true },
                { tag: "sub-rule: empty target", rule: { id: 6, value: "SUB-RULE,(NETWORK,tcp),rules" },
                  type: "SUB-RULE", content: "(NETWORK,tcp)", target: "", flags: false },
            ]
        }
        function test_fill(data) {
            form.rule = data.rule
            compare(shown("ruleTypeButton").text, data.type)
            compare(form.contentField.text, data.content)
            compare(form.targetField.editText, data.target)
            compare(form.form.target, data.target)
            compare(shown("ruleFlagCards").visible, data.flags)
            if (data.flags) {
                compare(shown("ruleNoResolveCard").isSelected, data.noResolve)
                compare(shown("ruleSrcCard").isSelected, data.src)
            }
        }

        function test_emptyUntilComplete() {
            const made = Qt.createQmlObject('import Tarvix.Widgets; RuleForm { rule: ({ id: 1, value: "GEOIP,CN,DIRECT" }) }',
                                            window)
            compare(made.initCount, 1, "filled once, when complete")
            compare(made.ruleType, "GEOIP")
            made.destroy()
        }

        function test_offered() {
            compare(form.form.ruleTypeOptions.length, 30)
            compare(form.form.ruleTypeOptions[0], "DOMAIN")
            verify(form.form.ruleTypeOptions.indexOf("RULE-SET") < 0)
            verify(form.form.ruleTypeOptions.indexOf("SUB-RULE") < 0)
            verify(form.form.ruleTypeOptions.indexOf("MATCH") < 0)
            const labels = form.form.targetOptions.map(function (o) { return o.value + "/" + o.label + "/" + o.enabled })
            compare(labels, ["DIRECT/DIRECT/true", "REJECT/REJECT/true", "MATCH/MATCH/true"])
        }

        function test_refillOnlyForAnotherRule() {
            form.rule = { id: 7, value: "GEOIP,CN,DIRECT,no-resolve" }
            const fills = form.form.initCount
            form.contentField.forceActiveFocus()
            form.contentField.selectAll()
            keyClick("U")
            keyClick("S")
            compare(form.form.content, "US")
            compare(form.targetField.editText, "DIRECT", "typing keeps the target")
            compare(form.form.target, "DIRECT")
            form.rule = { id: 7, value: "GEOIP,CN,DIRECT,no-resolve" }
            compare(form.form.initCount, fills, "an equal rule keeps the form")
            compare(form.contentField.text, "US")
            form.contentField.selectAll()
            form.rule = { id: 8, value: "DOMAIN,b.com,REJECT" }
            compare(form.form.initCount, fills + 1)
            compare(form.contentField.text, "b.com")
            compare(form.contentField.selectedText, "", "the fill clears the selection")
            compare(shown("ruleFlagCards").visible, false)
        }

        function test_flagsFlip() {
            form.rule = { id: 9, value: "IP-CIDR,10.0.0.0/8,DIRECT" }
            mouseClick(shown("ruleSrcCard"))
            verify(form.form.src)
            mouseClick(shown("ruleNoResolveCard"))
            verify(form.form.noResolve)
        }
    }
}
