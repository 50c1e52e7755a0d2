import { identity } from "./identity";

describe("build identity", () => {
  it("reaches the page from the build", () => {
    expect(identity).toMatchObject({
      productName: "Dividavido Zavozaduzo",
      identifier: "com.dividavido.zavozaduzo",
      urlScheme: "dividavido",
      appProgram: "dividavido-zavozaduzo",
      serverProgram: "zovuredavo-rarezovavi-dazavi",
    });
    expect(identity.version).toMatch(/^\d+\.\d+\.\d+$/);
  });
});
