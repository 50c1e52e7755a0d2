// Who the application is: the build's identity, written by CMake (build_identity.json) and put in
// by Vite, so the page and the backend read one source. The version is not in it: the page asks the
// backend ("plugin:app|version"), so a build of another version reuses the same front end.
export interface BuildIdentity {
  productName: string;
  identifier: string;
  urlScheme: string;
  appProgram: string;
  serverProgram: string;
  supportEmail: string; // empty: the build names no support address
}

declare const __DZ_IDENTITY__: BuildIdentity;

export const identity: BuildIdentity = __DZ_IDENTITY__;
