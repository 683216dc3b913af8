import QtQuick
import QtTest
import Tarvix.Widgets

// The module loads from its static plugin and its singletons answer.
TestCase {
    name: "WidgetsModule"

    function test_sizesSingleton() {
        compare(AppSizes.sideSheetMaxWidth, 360)
    }
}
