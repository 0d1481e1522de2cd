// node validate.js <file>: validates a CycloneDX 1.5 JSON document against
// the official schema (the strict one: no properties it does not define),
// with the CycloneDX JavaScript library's validator. Prints each error and
// exits 1 when the document is not valid.
'use strict';
const fs = require('fs');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

async function main(path) {
  const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
  const errors = await validator.validate(fs.readFileSync(path, 'utf8'));
  if (errors === null) {
    console.log(`${path}: valid CycloneDX 1.5`);
    return 0;
  }
  console.error(`${path}: not valid CycloneDX 1.5:`);
  console.error(JSON.stringify(errors, null, 2));
  return 1;
}

main(process.argv[2]).then((status) => process.exit(status), (error) => {
  console.error(error);
  process.exit(2);
});
