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
    // Baked in, a new version would rebuild the front end; the page asks the backend instead.
    expect(identity).not.toHaveProperty("version");
  });
});
