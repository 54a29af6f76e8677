"""The external-routing group of the end-to-end suite (suite.py)."""

import base


class Scenario(base.Scenario):
    name = "external-routing"

    def run(self, ctx, phase):
        raise base.Skip("not written yet")
